// Registration of the hwquickgame verifier.
#include "internal/thirdparty/huaweiquickgame/huaweiquickgame.h"

#include <memory>

namespace brisend::tp::huaweiquickgame {

void Register() {
  thirdparty::Set("hwquickgame", std::make_shared<HuaweiQuickGame>());
}

}  // namespace brisend::tp::huaweiquickgame
