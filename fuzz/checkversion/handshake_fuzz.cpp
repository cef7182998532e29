// libFuzzer target for the handshake readers: the first byte picks message 0 or 19, the rest
// is the body.
#include <cstddef>
#include <cstdint>
#include <span>

#include "api/checkversion/v1/msg.h"
#include "api/checkversion/v2/msg.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  std::span<const uint8_t> body(data + 1, size - 1);
  if (data[0] % 2 == 0) {
    (void)brisend::checkversion::v1::DecodeMsgCheckVersionV1(body);
  } else {
    auto [m, err] = brisend::checkversion::v2::DecodeMsgCheckVersion2(body);
    if (m && m->Host.size() + 60 > body.size()) __builtin_trap();
  }
  return 0;
}
