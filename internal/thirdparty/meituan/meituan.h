// The "meituan" verifier: a mini-game code exchanged for the user's IDs and an access token;
// the first user ID is sealed into an open-ID token that later logins present instead.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "internal/pkg/thirdparty/thirdparty.h"

namespace brisend::tp::meituan {

struct AppConfig {
  std::string AppID, Secret;
};

class MeiTuan final : public thirdparty::Thirdpartyer {
 public:
  ::utils::Error Config(std::string_view section) override;
  boost::asio::awaitable<thirdparty::VerifyOutcome> Verify(thirdparty::Params& p) override;

  std::map<uint32_t, AppConfig> Apps;
  std::string JsCode2SessionURL;
  std::string UserInfoURL;  // read, not used
  std::vector<uint8_t> Key;
};

void Register();

}  // namespace brisend::tp::meituan
