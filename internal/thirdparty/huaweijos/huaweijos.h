// The hwjos verifier: Huawei's player-signature check, apps by application and channel ID, with the
// open-ID shortcut.
#pragma once

#include "internal/thirdparty/huaweih5/signed_player.h"

namespace brisend::tp::huaweijos {

class HuaweiJos final : public huaweih5::SignedPlayer {
 public:
  HuaweiJos() : SignedPlayer(huaweih5::kJos) {}
};

// Enters "hwjos" into the channel registry. Registration time only.
void Register();

}  // namespace brisend::tp::huaweijos
