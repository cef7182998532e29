// The "kuaishoumul" verifier: Kuaishou mini-game logins of several applications, each
// session's application and channel choosing the Kuaishou application asked.
#pragma once

#include <map>
#include <string>
#include <string_view>

#include "internal/pkg/thirdparty/thirdparty.h"

namespace brisend::tp::kuaishoumul {

class KuaiShouMul final : public thirdparty::Thirdpartyer {
 public:
  ::utils::Error Config(std::string_view section) override;
  boost::asio::awaitable<thirdparty::VerifyOutcome> Verify(thirdparty::Params& p) override;

  std::map<std::string, std::string> Apps;  // "appid-channelid" -> Kuaishou application ID
  std::string UserInfoURL;
};

void Register();

}  // namespace brisend::tp::kuaishoumul
