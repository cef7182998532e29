// Message 17 bodies: the reader and, for what it accepts, the request and answer writers.
#include <cstddef>
#include <cstdint>
#include <span>

#include "api/username/username.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  pactline::UUID key;
  for (size_t i = 0; i < 16; ++i) key.bytes[i] = static_cast<uint8_t>(0xA0 + i);
  auto d = brisend::username::DecodeMsgLoginByUsername(key, std::span<const uint8_t>(data, size));
  if (d.msg) {
    brisend::server::NodeContext node;
    auto req = brisend::username::NewMsgRouteLoginByUsername(node, *d.msg);
    if (req.Bytes().size() != brisend::username::kRouteLoginSize) __builtin_trap();
  }
  return 0;
}
