// Reader of handshake message 19. Little-endian and packed. Pure: no sockets, no logging.
//
//   0 Version u64 | 8 AppID u32 | 12 ChannelID u32 | 16 ClientType u16 |
//   18 DeviceCode [42] | 60 login domain: bytes up to a zero byte (optional)
// Shortest body 60 bytes; bytes after 60 must hold a zero byte, bytes after it are ignored.
// The reply (message 1) is the one of message 0: api/checkversion/v1/msg.h.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <utility>

#include "libs/utils/error.h"

namespace brisend::checkversion::v2 {

inline constexpr std::size_t kMinBodySize = 60;
inline constexpr std::size_t kDeviceCodeOffset = 18;
inline constexpr std::size_t kDeviceCodeSize = 42;

struct CheckVersionHead {
  std::uint64_t Version = 0;
  std::uint32_t AppID = 0;
  std::uint32_t ChannelID = 0;
  std::uint16_t ClientType = 0;
  std::size_t DeviceCodeOffset = kDeviceCodeOffset;
};

// The first 18 bytes; the caller guarantees them.
CheckVersionHead DecodeMsgCheckVersion(std::span<const std::uint8_t> body);

struct MsgCheckVersion2 {
  CheckVersionHead Head;
  std::array<std::uint8_t, kDeviceCodeSize> DeviceCode{};
  std::string Host;  // the login domain, empty when the body ends at 60
};

// The whole body; under 60 bytes, or a login domain without its zero byte: nothing and the
// error "bad message".
std::pair<std::optional<MsgCheckVersion2>, ::utils::Error> DecodeMsgCheckVersion2(
    std::span<const std::uint8_t> body);

}  // namespace brisend::checkversion::v2
