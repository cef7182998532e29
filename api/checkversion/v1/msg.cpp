// Reader of message 0 and writer of reply 1.
#include "api/checkversion/v1/msg.h"

#include <algorithm>

namespace brisend::checkversion::v1 {

// Translates between the packed bytes of the handshake and plain records, without keeping any
// state. The size check comes first, since the reads of bytes 0 to 9 rely on it.
std::pair<std::optional<MsgCheckVersionV1>, ::utils::Error> DecodeMsgCheckVersionV1(
    std::span<const std::uint8_t> b) {
  if (b.size() < kMinBodySize) return {std::nullopt, ::utils::Error("message too short")};
  MsgCheckVersionV1 m;
  // Runs from the highest byte down, so bytes 01 02 00 00 00 00 00 00 give 0x0201 on any host byte
  // order.
  for (int i = 7; i >= 0; --i) m.Version = m.Version << 8 | b[static_cast<std::size_t>(i)];
  m.ClientType = static_cast<std::uint16_t>(b[8] | b[9] << 8);
  // With 51 bytes the code is not copied in part; it stays all zero.
  if (b.size() >= kMinBodySize + kDeviceCodeSize)
    std::copy_n(b.begin() + kMinBodySize, kDeviceCodeSize, m.DeviceCode.begin());
  return {m, {}};
}

std::vector<std::uint8_t> EncodeMsgCheckVersionReply(std::uint8_t result,
                                                     const std::array<std::uint8_t, 16>& guid) {
  std::vector<std::uint8_t> out;
  out.reserve(kReplySize);
  out.push_back(result);
  out.insert(out.end(), guid.begin(), guid.end());
  return out;
}

}  // namespace brisend::checkversion::v1
