// The "laiyouxi" verifier: the kayou service's request with the player's token, signed with
// the application secret.
#pragma once

#include <string>
#include <string_view>

#include "internal/pkg/thirdparty/thirdparty.h"

namespace brisend::tp::laiyouxi {

struct EntityLaiyouxiLoginInfo {
  std::string ProURL;
  std::string AppID;
  std::string Secret;
};

class Laiyouxi final : public thirdparty::Thirdpartyer {
 public:
  ::utils::Error Config(std::string_view section) override;
  boost::asio::awaitable<thirdparty::VerifyOutcome> Verify(thirdparty::Params& p) override;

  EntityLaiyouxiLoginInfo Debug;
  EntityLaiyouxiLoginInfo Release;
};

void Register();

}  // namespace brisend::tp::laiyouxi
