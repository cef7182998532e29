// The xiaomi and gold verifiers: Xiaomi's session check by HTTP GET (HMAC-SHA1 signed);
// after the login the session and uid go into the user's hash. Two independent instances,
// each with its own section.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <map>
#include <string>

#include "internal/pkg/thirdparty/thirdparty.h"
#include "internal/thirdparty/xiaomi/session_check.h"

namespace brisend::tp::xiaomi {

// Settings are written by Config at start and only read afterwards; Verify runs in many
// requests at once.
class Xiaomi final : public thirdparty::Thirdpartyer {
 public:
  ::utils::Error Config(std::string_view section) override;
  boost::asio::awaitable<thirdparty::VerifyOutcome> Verify(thirdparty::Params& params) override;

  std::string VerifySessionURL;        // verify_session_url
  std::map<uint32_t, EntityApp> Apps;  // apps
};

// Enters "xiaomi" and "gold", each with an instance of its own. Registration time only.
void Register();

}  // namespace brisend::tp::xiaomi
