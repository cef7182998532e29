// The "samsang" verifier: current clients bring a token that is signed with the
// application's RSA key (PKCS#1 v1.5 over MD5) and checked at the channel's token-info
// endpoint; older clients bring the payment service's user id, taken as presented.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <string_view>

#include "internal/pkg/thirdparty/thirdparty.h"
#include "libs/utils/error.h"

namespace brisend::tp::samsang {

struct EntityAppSamsung {
  std::string AppID;     // the application id at the channel, signed with the token
  std::string PriKey;    // base64 body of a PKCS#1 RSA private key
  std::string PubKey;    // base64 body of a PKIX RSA public key; must parse, verifies nothing
  bool Present = false;  // the entry had a value in the section
};

// The base64 RSA-MD5 signature of "appid=<app id>&token=<token>" under the app's key pair.
// Errors name the key that failed, never its text.
::utils::Result<std::string> samsangSign(std::string_view token, const EntityAppSamsung& app);

class Samsang final : public thirdparty::Thirdpartyer {
 public:
  ::utils::Error Config(std::string_view section) override;
  boost::asio::awaitable<thirdparty::VerifyOutcome> Verify(thirdparty::Params& p) override;

  std::string TokenInfoURL;
  std::map<uint32_t, EntityAppSamsung> Apps;
};

void Register();

}  // namespace brisend::tp::samsang
