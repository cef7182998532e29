// The jl verifier: the client's own MD5 signature checked first, then the game's
// user-information service asked with an MD5-signed form POST.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <map>
#include <optional>
#include <string>

#include "internal/pkg/thirdparty/thirdparty.h"
#include "internal/thirdparty/jl/sign_request.h"

namespace brisend::tp::jl {

struct EntityJL {
  std::string ThirdID;                             // third_id
  std::string AppKey;                              // app_key, the signing key (never sent)
  std::map<std::string, std::string> UserinfoURL;  // userinfo_url: game ID ("test") -> URL
};

// The service's answer.
struct UserInfoResult {
  int64_t Status = 0;
  std::string Randstr;
  std::string ErrorCode;
  std::string ErrorInfo;
  std::string UID;
  std::string Name;
  std::string Avatar;
  int64_t Gender = 0;
};

// Settings are written by Config at start and only read afterwards; Verify runs in many
// requests at once.
class Jl final : public thirdparty::Thirdpartyer {
 public:
  ::utils::Error Config(std::string_view section) override;
  boost::asio::awaitable<thirdparty::VerifyOutcome> Verify(thirdparty::Params& params) override;

  std::optional<EntityJL> Settings;  // none until the section arrives
};

// Enters "jl". Registration time only.
void Register();

}  // namespace brisend::tp::jl
