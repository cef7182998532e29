// The "liantongh5" verifier: the client's user token checked at the channel's verify
// endpoint with an MD5 signature, then a default role reported to the channel's role
// endpoint; an open ID the client presents is taken as it is.
#pragma once

#include <string>
#include <string_view>

#include "internal/pkg/thirdparty/thirdparty.h"

namespace brisend::tp::liantongh5 {

class LiantongH5 final : public thirdparty::Thirdpartyer {
 public:
  ::utils::Error Config(std::string_view section) override;
  boost::asio::awaitable<thirdparty::VerifyOutcome> Verify(thirdparty::Params& p) override;

  std::string AppID, LoginKey, VerifyUserURL, RoleCallbackURL;
};

void Register();

}  // namespace brisend::tp::liantongh5
