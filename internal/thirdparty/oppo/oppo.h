// The "oppo" verifier: an OAuth-1.0-style signed query of OPPO's user-info endpoint with the
// client's ssoid and token.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <string_view>

#include "internal/pkg/thirdparty/thirdparty.h"

namespace brisend::tp::oppo {

struct EntityApp {
  std::string ID, Key, Secret;
};

// True when the ssoid holds a character other than an ASCII letter or digit directly
// followed by "/".
bool IllegalSsoid(std::string_view ssoid);
// The OAuth base string and its signature (base64 HMAC-SHA1 under secret + "&", escaped).
std::string BaseString(std::string_view key, std::string_view escapedToken, int64_t timestamp, int64_t nonce);
std::string Signature(std::string_view base, std::string_view secret);

class Oppo final : public thirdparty::Thirdpartyer {
 public:
  ::utils::Error Config(std::string_view section) override;
  boost::asio::awaitable<thirdparty::VerifyOutcome> Verify(thirdparty::Params& p) override;

  std::string UserInfoURL;
  std::string PubKey;
  std::map<uint32_t, EntityApp> Apps;
};

void Register();

}  // namespace brisend::tp::oppo
