// Account registration by phone number (with an SMS code), by carrier check ("aliphone") or
// by user name, through the registration exchange of tp_register.h.
//
// An "aliphone" registration must carry, as "openid", the phone token that an "aliphone"
// login handed out, and the token must open to the user name: otherwise anyone could claim
// any number. The opener is the phone-number verifier's; without one such registrations are
// refused.
//
// [thread-safe] Any task; SetPhoneTokenOpener only at start-up or in tests.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <functional>
#include <optional>
#include <string>

#include "api/other/other.h"
#include "api/other/register_msg.h"
#include "internal/pkg/thirdparty/params.h"

namespace brisend::other {

// Opens a phone token to its phone number; an error when it does not open.
using PhoneTokenOpener =
    std::function<boost::asio::awaitable<::utils::Result<std::string>>(std::string token)>;
void SetPhoneTokenOpener(PhoneTokenOpener opener);

inline constexpr int kRegisterPasswordRounds = 2;

// Validates the parameters and builds the fixed record; on a refusal no record, the reply
// text and the error.
struct AccountRecord {
  std::optional<MsgRouteRegisterAccount> record;
  std::string text;
  ::utils::Error err;
};
AccountRecord NewMsgRouteRegisterAccount(const thirdparty::Params& params);

// "phone", "aliphone" or "username" from the raw type (any other value counts as "phone").
std::string RegistrationType(std::string_view rawType);

// The reply text in every case, and an error when no account was registered.
boost::asio::awaitable<ReplyText> Register(thirdparty::Params& params);

}  // namespace brisend::other
