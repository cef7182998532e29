// The chigua verifier: the player's uid and token checked by a form POST signed with the
// hex of a hex MD5; the platform alone decides.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <string>

#include "internal/pkg/thirdparty/thirdparty.h"
#include "internal/thirdparty/chigua/sign_request.h"

namespace brisend::tp::chigua {

// The platform's answer; "resultCode" is a JSON string ("200" verifies).
struct ChiGuaVerifyResponse {
  std::string ResultCode;
  std::string Message;
};

// Settings are written by Config at start and only read afterwards; Verify runs in many
// requests at once.
class ChiGua final : public thirdparty::Thirdpartyer {
 public:
  ::utils::Error Config(std::string_view section) override;
  boost::asio::awaitable<thirdparty::VerifyOutcome> Verify(thirdparty::Params& params) override;

  std::string AppID;      // app_id
  std::string AppKey;     // app_key, the signing key
  std::string VerifyURL;  // verify_url
};

// Enters "chigua". Registration time only.
void Register();

}  // namespace brisend::tp::chigua
