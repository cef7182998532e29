// The "lh" verifier: the client's access token posted with an MD5 signature in headers to
// the channel's user-info endpoint, which answers the player's open ID; two settings sets
// ("lh" and "qy") share the key.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "internal/pkg/thirdparty/thirdparty.h"

namespace brisend::tp::lh {

struct EntityLH {
  std::string UserInfoURL, UserInfoURLTest, Key, Secret;
};

class Lh final : public thirdparty::Thirdpartyer {
 public:
  ::utils::Error Config(std::string_view section) override;
  boost::asio::awaitable<thirdparty::VerifyOutcome> Verify(thirdparty::Params& p) override;

  std::optional<EntityLH> LH;
  std::optional<EntityLH> QY;
};

void Register();

}  // namespace brisend::tp::lh
