#include "internal/thirdparty/register_all.h"

#include <memory>
#include <string>

#include "internal/pkg/thirdparty/thirdparty.h"
#include "internal/thirdparty/frame/keys.h"
#include "internal/thirdparty/frame/unavailable.h"
// Generated from the verifier folders present: their headers and RegisterPackages(), which
// calls each package's Register().
#include "internal/thirdparty/register_packages.inc"

namespace brisend::tp {

void RegisterAll() {
  for (const ChannelKey& k : ChannelKeys()) {
    thirdparty::Set(k.key, std::make_shared<Unavailable>(std::string(k.key)));
  }
  RegisterPackages();
}

}  // namespace brisend::tp
