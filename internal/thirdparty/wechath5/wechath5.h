// The "wechath5" verifier: an H5 access token is exchanged for the player at the H5
// user-info service.
#pragma once

#include <string>
#include <string_view>

#include "internal/pkg/thirdparty/thirdparty.h"

namespace brisend::tp::wechath5 {

class WechatH5 final : public thirdparty::Thirdpartyer {
 public:
  ::utils::Error Config(std::string_view section) override;
  boost::asio::awaitable<thirdparty::VerifyOutcome> Verify(thirdparty::Params& p) override;

  std::string UserInfoURL;
};

void Register();

}  // namespace brisend::tp::wechath5
