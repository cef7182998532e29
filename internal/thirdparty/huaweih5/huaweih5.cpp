// Registration of the huaweih5 verifier.
#include "internal/thirdparty/huaweih5/huaweih5.h"

#include <memory>

namespace brisend::tp::huaweih5 {

void Register() {
  thirdparty::Set("huaweih5", std::make_shared<HuaweiH5>());
}

}  // namespace brisend::tp::huaweih5
