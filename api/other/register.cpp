#include "api/other/register.h"

namespace brisend::other {

// Placeholder until account registration is written: refused.
boost::asio::awaitable<ReplyText> Register(thirdparty::Params& params) {
  (void)params;
  co_return ReplyText{std::string(kReplyStatus120), utils::Error("registration not available")};
}

}  // namespace brisend::other
