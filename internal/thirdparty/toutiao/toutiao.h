// The toutiao verifier: the player's uid and token confirmed by one form POST carrying the
// application's client key.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <map>
#include <string>

#include "internal/pkg/thirdparty/thirdparty.h"

namespace brisend::tp::toutiao {

struct EntityAppToutiao {
  std::string ClientKey;     // client_key, sent
  std::string ClientSecret;  // client_secret, not used
  std::string PayKey;        // pay_key, not used
};

// Settings are written by Config at start and only read afterwards; Verify runs in many
// requests at once.
class Toutiao final : public thirdparty::Thirdpartyer {
 public:
  ::utils::Error Config(std::string_view section) override;
  boost::asio::awaitable<thirdparty::VerifyOutcome> Verify(thirdparty::Params& params) override;

  std::string CheckUserURL;                   // check_user_url
  std::map<uint32_t, EntityAppToutiao> Apps;  // apps
};

// Enters "toutiao". Registration time only.
void Register();

}  // namespace brisend::tp::toutiao
