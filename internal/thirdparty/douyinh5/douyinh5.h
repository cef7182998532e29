// The douyinh5 verifier: an H5 or mini-game login code exchanged for the player's open ID at
// Douyin's jscode2session service, or an open ID the client presents taken as it is.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <string>

#include "internal/pkg/thirdparty/thirdparty.h"

namespace brisend::tp::douyinh5 {

// jscode2session's answer; the session key is neither used nor logged.
struct VerifyResult {
  int64_t Error = 0;
  std::string SessionKey;
  std::string OpenID;
  std::string AnonymousOpenID;
};

// The answer as texts may show it: {Error:.. OpenID:.. AnonymousOpenID:..}, no session key.
std::string Shown(const VerifyResult& r);

// The account of an open ID: "dyh5" + md5, nickname the md5.
thirdparty::Result AccountOf(std::string_view openID);

// Settings are written by Config at start and only read afterwards; Verify runs in many
// requests at once.
class DouyinH5 final : public thirdparty::Thirdpartyer {
 public:
  ::utils::Error Config(std::string_view section) override;
  boost::asio::awaitable<thirdparty::VerifyOutcome> Verify(thirdparty::Params& params) override;

  std::string AppID;              // app_id
  std::string Secret;             // secret
  std::string Jscode2sessionURL;  // jscode2session_url
};

// Enters "douyinh5". Registration time only.
void Register();

}  // namespace brisend::tp::douyinh5
