// The "wechat" verifier: app logins (OAuth2 code -> access token -> user info), mini-game
// logins (code -> session, optionally the sealed player data), and re-logins by open ID.
// It is the one verifier that reads the login URI and leaves findings in the request's
// parameters for the later steps (registration guard, account upgrade, records).
#pragma once

#include <string>
#include <string_view>

#include "internal/pkg/thirdparty/thirdparty.h"

namespace brisend::tp::wechat {

// Login origins and mini-game login types.
inline constexpr int kLoginFromApp = 1;
inline constexpr int kLoginFromMinGame = 2;
inline constexpr int kMinGameLoginTypeBase = 1;
inline constexpr int kMinGameLoginTypeNormal = 2;

class Wechat final : public thirdparty::Thirdpartyer {
 public:
  ::utils::Error Config(std::string_view section) override;
  boost::asio::awaitable<thirdparty::VerifyOutcome> Verify(thirdparty::Params& p) override;

  std::string Oauth2URL;
  std::string UserInfoURL;
  std::string JsCode2SessionURL;
};

// "wx" + md5 of the open ID.
std::string AccountOf(std::string_view openID);

void Register();

}  // namespace brisend::tp::wechat
