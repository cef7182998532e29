// Platform notices (0x7006, 0x7007, 0x7009) against a hall directory. The first byte picks
// the notice; the directory lives across inputs, so sequences of joins and leaves add up.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>

#include "internal/center/command.h"
#include "internal/pkg/log/log.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static brisend::hall::Directory* dir = [] {
    brisend::log::Logger::Default().SetLevel(brisend::log::Level::Fatal);
    auto* d = new brisend::hall::Directory();
    d->Init(brisend::hall::Options{.miniGameIDs = {1, 2, 3}});
    return d;
  }();
  if (size == 0) return 0;
  std::span<const uint8_t> body(data + 1, size - 1);
  auto sink = [](std::optional<brisend::center::CommonServer>) {};
  switch (data[0] % 3) {
    case 0:
      brisend::center::JoinPlatform(body, *dir, sink);
      break;
    case 1:
      brisend::center::HandshakeNotify(body, *dir, sink);
      break;
    default:
      brisend::center::LeavePlatform(body, *dir, sink);
      break;
  }
  (void)dir->Dispatch({}, 0, 0, data[0], static_cast<uint32_t>(size), data[0] & 1);
  return 0;
}
