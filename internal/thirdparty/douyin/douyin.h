// The douyin verifier: the native app's access token checked by an HMAC-SHA1-signed form
// POST to Douyin's user-verification service, per application.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <map>
#include <string>

#include "internal/pkg/thirdparty/thirdparty.h"
#include "internal/thirdparty/douyin/user_check.h"

namespace brisend::tp::douyin {

// Settings are written by Config at start and only read afterwards; Verify runs in many
// requests at once.
class Douyin final : public thirdparty::Thirdpartyer {
 public:
  ::utils::Error Config(std::string_view section) override;
  boost::asio::awaitable<thirdparty::VerifyOutcome> Verify(thirdparty::Params& params) override;

  std::string VerifyUserURL;           // verify_user_url
  std::map<uint32_t, EntityApp> Apps;  // apps
};

// Reads the service's answer; the JSON reader's error on failure.
::utils::Result<VerifyUserResult> ParseAnswer(std::string_view body);

// Enters "douyin". Registration time only.
void Register();

}  // namespace brisend::tp::douyin
