#include "api/other/other.h"

namespace brisend::other {

const utils::Error& ErrTokenInvalid() {
  static const utils::Error e("token invalid");
  return e;
}

}  // namespace brisend::other
