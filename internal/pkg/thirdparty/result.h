// The answer of one channel verification.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

namespace brisend::thirdparty {

struct Result {
  std::int32_t UserID = 0;
  std::string UserName;  // account key derived from the channel identity
  std::string OpenID;
  std::string UnionID;
  std::uint16_t UserFrom = 0;
  std::int64_t Sex = 0;
  std::string AvatarURL;
  std::string NickName;
  std::string Msg;  // reply text for the client on refusal
  std::string Custom;
  std::function<void(std::uint32_t userID)> AfterLogin;  // optional
};

}  // namespace brisend::thirdparty
