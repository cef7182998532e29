// The "moston" verifier: an OAuth-style code traded for an access token and the player's
// open ID, then the profile read; an open ID the client presents is taken as it is.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "internal/pkg/thirdparty/thirdparty.h"

namespace brisend::tp::moston {

struct EntityMoston {
  std::string AccessTokenURL, UserInfoURL, Key, Secret, TokenCacheKey;
};

class Moston final : public thirdparty::Thirdpartyer {
 public:
  ::utils::Error Config(std::string_view section) override;
  boost::asio::awaitable<thirdparty::VerifyOutcome> Verify(thirdparty::Params& p) override;

  std::optional<EntityMoston> Settings;  // none without a section
};

void Register();

}  // namespace brisend::tp::moston
