// Records of handshake message 0 and of the handshake reply 1 (shared with message 19).
// Little-endian and packed. Pure: no sockets, no logging.
//
//   0 body: 0 Version u64 | 8 ClientType u16 | 10 DeviceCode [42] (taken only when all 42
//           bytes are there) | bytes after 52 are ignored; under 10 bytes: refused
//   1 MsgCheckVersionReply (17): 0 Result u8 (0 accepted, 2 refused) | 1 GUID [16]
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include "libs/utils/error.h"

namespace brisend::checkversion::v1 {

inline constexpr std::size_t kMinBodySize = 10;
inline constexpr std::size_t kDeviceCodeSize = 42;
inline constexpr std::size_t kReplySize = 17;

struct MsgCheckVersionV1 {
  std::uint64_t Version = 0;
  std::uint16_t ClientType = 0;
  std::array<std::uint8_t, kDeviceCodeSize> DeviceCode{};  // all zero unless the body has it
};

// Under 10 bytes: nothing and the error "message too short".
std::pair<std::optional<MsgCheckVersionV1>, ::utils::Error> DecodeMsgCheckVersionV1(
    std::span<const std::uint8_t> body);

// The body of reply 1.
std::vector<std::uint8_t> EncodeMsgCheckVersionReply(std::uint8_t result,
                                                     const std::array<std::uint8_t, 16>& guid);

}  // namespace brisend::checkversion::v1
