// Reader of message 19.
#include "api/checkversion/v2/msg.h"

#include <algorithm>

namespace brisend::checkversion::v2 {

// Splits the body into a fixed head, a device code and an optional text tail.
// DecodeMsgCheckVersion does no size check of its own; DecodeMsgCheckVersion2 checks the size and
// the tail before calling it.
CheckVersionHead DecodeMsgCheckVersion(std::span<const std::uint8_t> b) {
  auto le = [&](std::size_t at, int n) {
    std::uint64_t v = 0;
    for (int i = n - 1; i >= 0; --i) v = v << 8 | b[at + static_cast<std::size_t>(i)];
    return v;
  };
  CheckVersionHead h;
  h.Version = le(0, 8);
  // Bytes 03 00 00 00 at offset 8 give application 3.
  h.AppID = static_cast<std::uint32_t>(le(8, 4));
  h.ChannelID = static_cast<std::uint32_t>(le(12, 4));
  h.ClientType = static_cast<std::uint16_t>(le(16, 2));
  return h;
}

std::pair<std::optional<MsgCheckVersion2>, ::utils::Error> DecodeMsgCheckVersion2(
    std::span<const std::uint8_t> b) {
  if (b.size() < kMinBodySize) return {std::nullopt, ::utils::Error("bad message")};
  auto domain = b.subspan(kMinBodySize);
  auto zero = std::find(domain.begin(), domain.end(), std::uint8_t{0});
  // A body of exactly 60 bytes has an empty tail and passes; there zero equals domain.end(), so
  // Host becomes empty below.
  if (!domain.empty() && zero == domain.end()) return {std::nullopt, ::utils::Error("bad message")};
  MsgCheckVersion2 m;
  m.Head = DecodeMsgCheckVersion(b);
  std::copy_n(b.begin() + kDeviceCodeOffset, kDeviceCodeSize, m.DeviceCode.begin());
  m.Host.assign(domain.begin(), zero);
  return {m, {}};
}

}  // namespace brisend::checkversion::v2
