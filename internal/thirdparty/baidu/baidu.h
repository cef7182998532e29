// The baidu verifier: Baidu's login-state check by an MD5-signed form POST.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <map>
#include <string>

#include "internal/pkg/thirdparty/thirdparty.h"
#include "internal/thirdparty/baidu/login_state.h"

namespace brisend::tp::baidu {

// Settings are written by Config at start and only read afterwards; Verify runs in many
// requests at once.
class Baidu final : public thirdparty::Thirdpartyer {
 public:
  ::utils::Error Config(std::string_view section) override;
  boost::asio::awaitable<thirdparty::VerifyOutcome> Verify(thirdparty::Params& params) override;

  std::string URL;                     // baidu_login_state_url
  std::map<uint32_t, EntityApp> Apps;  // apps
};

// Enters "baidu". Registration time only.
void Register();

}  // namespace brisend::tp::baidu
