// Routed server commands (0x5002 bodies) and the command grammar, acting on a hall directory
// that lives across inputs; after each command a dispatch must still hold.
#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>

#include "internal/center/command.h"
#include "internal/center/luacmd.h"
#include "internal/pkg/log/log.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static brisend::hall::Directory* dir = [] {
    brisend::log::Logger::Default().SetLevel(brisend::log::Level::Fatal);
    auto* d = new brisend::hall::Directory();
    for (uint32_t id = 1; id < 8; ++id) d->JoinIn(id, "10.0.0.1", 80);
    return d;
  }();
  std::span<const uint8_t> body(data, size);
  auto reply = brisend::center::RunRouteCommand(body, *dir);
  if (reply) (void)brisend::center::NewRouteServerCommandReply(reply->id, reply->text);
  (void)brisend::center::DecodeLuaCmd(std::string_view(reinterpret_cast<const char*>(data), size));
  for (int64_t w : {-1, 0, 50, 101})
    (void)dir->Dispatch({}, 0, 0, w, static_cast<uint32_t>(size), false);
  return 0;
}
