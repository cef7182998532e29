// Registration of the hwjos verifier.
#include "internal/thirdparty/huaweijos/huaweijos.h"

#include <memory>

namespace brisend::tp::huaweijos {

void Register() {
  thirdparty::Set("hwjos", std::make_shared<HuaweiJos>());
}

}  // namespace brisend::tp::huaweijos
