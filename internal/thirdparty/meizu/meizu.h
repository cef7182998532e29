// The meizu verifier: the player's uid and session confirmed by one MD5-signed form POST.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <map>
#include <string>

#include "internal/pkg/thirdparty/thirdparty.h"
#include "internal/thirdparty/meizu/sign_request.h"

namespace brisend::tp::meizu {

struct EntityApp {
  std::string ID;      // id, sent as "app_id"
  std::string Key;     // key, not used
  std::string Secret;  // secret, signs
};

// Settings are written by Config at start and only read afterwards; Verify runs in many
// requests at once.
class Meizu final : public thirdparty::Thirdpartyer {
 public:
  ::utils::Error Config(std::string_view section) override;
  boost::asio::awaitable<thirdparty::VerifyOutcome> Verify(thirdparty::Params& params) override;

  std::string CheckSessionURL;         // check_session_url
  std::map<uint32_t, EntityApp> Apps;  // apps
};

// Enters "meizu". Registration time only.
void Register();

}  // namespace brisend::tp::meizu
