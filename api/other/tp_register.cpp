#include "api/other/tp_register.h"

namespace brisend::other {

// Placeholder until channel registration is written: refused.
boost::asio::awaitable<ReplyText> tpRegister(thirdparty::Params& params, thirdparty::Result& result) {
  (void)params;
  (void)result;
  co_return ReplyText{std::string(kReplyStatus120), utils::Error("registration not available")};
}

}  // namespace brisend::other
