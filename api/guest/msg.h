// Records of guest login and role allocation: the client's messages 9 and 14, the requests
// to the user server (21773) and the database server (20488), their replies and the client's
// replies 3, 4 and 15. All little-endian and packed. Pure: no sockets, no logging.
//
// 9 body: 8 key bytes | ciphertext (Des, keyed by the 8 bytes; 8..512 bytes, multiple of 8)
//   deciphered MsgLoginByGuest: 0 GUID [16] | 16 ClientType u16 | 18 Sex (byte == 1)
//
// 21773 MsgRouteLoginByGuestV3 (129):
//   0 UserID u32 = 0 | 4 ByFlag u8 = 0 | 5 ByRe [3] | 8 UserName [36] u16 (device GUID as
//   32 upper-case hex digits) | 80 Version u64 | 88 SIP [24] | 112 IP u32 | 116 AppID u32 |
//   120 ChannelID u32 | 124 UserFrom u16 = 1 | 126 ClientType u16 | 128 IsZoltePlatform u8
//
// 3 MsgLoginByGuestSuccess (154): 0 GUID [16] | 16 UserID u32 | 20 ServerIP u32 |
//   24 ServerPort u16 | 26 ServerIPStr [128]
// 4 MsgLoginByGuestFailed (5): 0 Result u8 | 1 UserID u32
//
// 14 MsgAllocRole (at least 136): 0 Code [42] | 42 NickName [36] u16 | 114 Avatar u32 |
//   118 Brand u32 | 122 AppID u32 | 126 Channel u32 | 130 Sex u8 | 131 text up to a zero
//   byte | Recommend u32 after the zero (0 when fewer than 4 bytes follow it; at 131 when
//   no zero byte follows 131)
//
// 20488 MsgRouteAllocRole (187): 0 Code [42] (byte 41 zeroed) | 42 NickName [36] u16 |
//   114 Avatar u32 | 118 IP u32 | 122 Brand u32 | 126 AppID u32 | 130 Channel u32 |
//   134 Sex u8 = 1 | 135 ClientType u16 | 137 AliID [42] | 179 Type u32 = 0 | 183 Recommend u32
// 20489 MsgRouteAllocRoleReply (78): 0 Result u16 | 2 UserName [36] u16 | 74 UserID u32
// 15 MsgAllocRoleReply (74): 0 Result u16 | 2 UserName [36] u16
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <tuple>
#include <utility>
#include <vector>

#include "internal/server/node_context.h"
#include "libs/pactline/uuid.h"
#include "libs/utils/error.h"

namespace brisend::guest {

using Units36 = std::array<std::uint16_t, 36>;

inline constexpr std::size_t kLoginKeySize = 8;
inline constexpr std::size_t kRouteLoginByGuestSize = 129;
inline constexpr std::size_t kLoginSuccessSize = 154;
inline constexpr std::size_t kLoginFailedSize = 5;
inline constexpr std::size_t kServerIPStrSize = 128;
inline constexpr std::size_t kAllocRoleMinSize = 136;
inline constexpr std::size_t kRouteAllocRoleSize = 187;
inline constexpr std::size_t kRouteAllocRoleReplySize = 78;
inline constexpr std::size_t kAllocRoleReplySize = 74;
inline constexpr std::uint32_t kNoUserID = 0xFFFFFFFF;

struct MsgLoginByGuest {
  pactline::UUID GUID;
  std::uint16_t ClientType = 0;
  bool Sex = false;
};

struct MsgRouteLoginByGuestV3 {
  std::uint32_t UserID = 0;
  std::uint8_t ByFlag = 0;
  std::array<std::uint8_t, 3> ByRe{};
  Units36 UserName{};
  std::uint64_t Version = 0;
  std::array<std::uint8_t, 24> SIP{};
  std::uint32_t IP = 0;
  std::uint32_t AppID = 0;
  std::uint32_t ChannelID = 0;
  std::uint16_t UserFrom = 0;
  std::uint16_t ClientType = 0;
  std::uint8_t IsZoltePlatform = 0;
  auto Fields() const {
    return std::tie(UserID, ByFlag, ByRe, UserName, Version, SIP, IP, AppID, ChannelID, UserFrom,
                    ClientType, IsZoltePlatform);
  }
};

struct MsgLoginByGuestSuccess {
  std::array<std::uint8_t, 16> GUID{};
  std::uint32_t UserID = 0;
  std::uint32_t ServerIP = 0;
  std::uint16_t ServerPort = 0;
  std::array<std::uint8_t, kServerIPStrSize> ServerIPStr{};
  auto Fields() const { return std::tie(GUID, UserID, ServerIP, ServerPort, ServerIPStr); }
};

struct MsgLoginByGuestFailed {
  std::uint8_t Result = 0;
  std::uint32_t UserID = 0;
  auto Fields() const { return std::tie(Result, UserID); }
};

struct MsgAllocRole {
  std::array<std::uint8_t, server::kDeviceCodeSize> Code{};
  Units36 NickName{};
  std::uint32_t Avatar = 0;
  std::uint32_t Brand = 0;
  std::uint32_t AppID = 0;
  std::uint32_t Channel = 0;
  std::uint8_t Sex = 0;
  std::uint32_t Recommend = 0;
};

struct MsgRouteAllocRole {
  std::array<std::uint8_t, server::kDeviceCodeSize> Code{};
  Units36 NickName{};
  std::uint32_t Avatar = 0;
  std::uint32_t IP = 0;
  std::uint32_t Brand = 0;
  std::uint32_t AppID = 0;
  std::uint32_t Channel = 0;
  std::uint8_t Sex = 1;
  std::uint16_t ClientType = 0;
  std::array<std::uint8_t, 42> AliID{};
  std::uint32_t Type = 0;
  std::uint32_t Recommend = 0;
  auto Fields() const {
    return std::tie(Code, NickName, Avatar, IP, Brand, AppID, Channel, Sex, ClientType, AliID,
                    Type, Recommend);
  }
};

struct MsgRouteAllocRoleReply {
  std::uint16_t Result = 0;
  Units36 UserName{};
  std::uint32_t UserID = 0;
};

struct MsgAllocRoleReply {
  std::uint16_t Result = 0;
  Units36 UserName{};
  auto Fields() const { return std::tie(Result, UserName); }
};

// Under 8 bytes or an undecipherable ciphertext: "bad message".
std::pair<std::optional<MsgLoginByGuest>, ::utils::Error> DecodeMsgLoginByGuest(
    std::span<const std::uint8_t> body);
// The user-server request for a decoded message 9 and the session record.
MsgRouteLoginByGuestV3 NewMsgRouteLoginByGuest(const MsgLoginByGuest& m,
                                               const server::NodeContext& node);
// The client-type transform: (ClientType, IsZoltePlatform) as sent upstream.
std::pair<std::uint16_t, std::uint8_t> GuestClientType(std::uint16_t clientType);

// "bad message" under 136 bytes, "nickname is empty" when the first nickname unit is 0.
std::pair<std::optional<MsgAllocRole>, ::utils::Error> DecodeMsgAllocRole(
    std::span<const std::uint8_t> body);
MsgRouteAllocRole NewMsgRouteAllocRole(const MsgAllocRole& m, const server::NodeContext& node);
// Under 78 bytes: "bad message".
std::pair<std::optional<MsgRouteAllocRoleReply>, ::utils::Error> DecodeRouteAllocRoleReply(
    std::span<const std::uint8_t> body);

// Hall inputs of a guest login: the hash is the user ID, or for a non-WebSocket session with
// a device code text the CRC-32 of all 42 device-code bytes.
std::uint32_t HallHash(const server::NodeContext& node, std::uint32_t userID);

}  // namespace brisend::guest
