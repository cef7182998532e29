#include "api/other/pipeline.h"

namespace brisend::other {

// Placeholder until the pipeline is written: every channel login fails with the generic text.
boost::asio::awaitable<ReplyText> doThirdpartyLogin(std::string userfrom, thirdparty::Params& params) {
  (void)params;
  co_return ReplyText{std::string(kReplyStatus7), utils::Error(userfrom + " login not available")};
}

}  // namespace brisend::other
