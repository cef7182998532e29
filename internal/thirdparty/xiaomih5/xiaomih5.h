// The mih5 verifier: Xiaomi's session check as a form POST; after the login the session
// and uid go into the user's hash.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <map>
#include <string>

#include "internal/pkg/thirdparty/thirdparty.h"
#include "internal/thirdparty/xiaomi/session_check.h"

namespace brisend::tp::xiaomih5 {

using xiaomi::EntityApp;
using xiaomi::MiVerifyCodeOK;
using MiH5LoginValidateResult = xiaomi::MiVerifyResult;

// Settings are written by Config at start and only read afterwards; Verify runs in many
// requests at once.
class XiaomiH5 final : public thirdparty::Thirdpartyer {
 public:
  ::utils::Error Config(std::string_view section) override;
  boost::asio::awaitable<thirdparty::VerifyOutcome> Verify(thirdparty::Params& params) override;

  std::string APIURL;                  // api_url
  std::map<uint32_t, EntityApp> Apps;  // apps
};

// Enters "mih5". Registration time only.
void Register();

}  // namespace brisend::tp::xiaomih5
