// The hwquickgame verifier: Huawei's player-signature check of quick games, with the open-ID
// shortcut.
#pragma once

#include "internal/thirdparty/huaweih5/signed_player.h"

namespace brisend::tp::huaweiquickgame {

class HuaweiQuickGame final : public huaweih5::SignedPlayer {
 public:
  HuaweiQuickGame() : SignedPlayer(huaweih5::kQuickGame) {}
};

// Enters "hwquickgame" into the channel registry. Registration time only.
void Register();

}  // namespace brisend::tp::huaweiquickgame
