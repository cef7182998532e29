// The miweb verifier: Xiaomi's web token check by an MD5-signed form POST; the answer names
// the player and their profile, and after the login the request's session and uid go into
// the user's hash.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <map>
#include <string>

#include "internal/pkg/thirdparty/thirdparty.h"
#include "internal/thirdparty/xiaomiweb/token_check.h"

namespace brisend::tp::xiaomiweb {

// Settings are written by Config at start and only read afterwards; Verify runs in many
// requests at once.
class Xiaomiweb final : public thirdparty::Thirdpartyer {
 public:
  ::utils::Error Config(std::string_view section) override;
  boost::asio::awaitable<thirdparty::VerifyOutcome> Verify(thirdparty::Params& params) override;

  std::string APIURL;                           // api_url
  std::map<uint32_t, EntityXiaomiwebApp> Apps;  // apps
};

// Enters "miweb". Registration time only.
void Register();

}  // namespace brisend::tp::xiaomiweb
