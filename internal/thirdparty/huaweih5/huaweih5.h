// The huaweih5 verifier: Huawei's player-signature check of H5 games.
#pragma once

#include "internal/thirdparty/huaweih5/signed_player.h"

namespace brisend::tp::huaweih5 {

class HuaweiH5 final : public huaweih5::SignedPlayer {
 public:
  HuaweiH5() : SignedPlayer(huaweih5::kH5) {}
};

// Enters "huaweih5" into the channel registry. Registration time only.
void Register();

}  // namespace brisend::tp::huaweih5
