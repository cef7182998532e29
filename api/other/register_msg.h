// The registration request 20503 and its reply 20504 with the database server. Pure codec:
// no socket, no clock, no logging.
//
// Request body, little-endian, packed: the fixed record (477 bytes), then the trailer.
//   off  width  field              type
//     0      8  Version            int64
//     8      4  SpreadID           uint32
//    12      4  AppID              uint32
//    16      4  ChannelID          uint32
//    20      2  ClientType         uint16
//    22      2  UserFrom           uint16
//    24      2  InitPropTypeCount  uint16   gift records in the trailer
//    26     72  Nickname           36 x UTF-16LE, zero-filled
//    98    128  Name               bytes, zero-filled
//   226     16  Password           raw digest bytes
//   242    128  Avatar             bytes
//   370     42  DevCode            bytes
//   412     64  IP                 dotted text, zero-filled
//   476      1  Sex                uint8
// Trailer ("text" = UTF-8 bytes and one zero byte):
//   0x00 | text UnionID | text OpenID | InitPropTypeCount x (PropID u32, PropCount i64)
//   | text source | text type | text city
//
// Reply body (135 bytes; bytes after them ignored):
//     0    128  Username   bytes, zero-filled
//   128      4  UserID     uint32
//   132      2  UserFrom   uint16
//   134      1  Result     uint8 (0 ok, 1 user name, 2 nickname, 3 spreader, 254 too many
//                          accounts on the device, other: unknown)
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

namespace brisend::other {

inline constexpr std::size_t kRegisterRecordSize = 477;
inline constexpr std::size_t kRegisterReplySize = 135;
inline constexpr std::size_t kNicknameUnits = 36;
inline constexpr std::size_t kRegGiveSize = 12;

struct MsgRouteRegisterThirdparty {
  std::int64_t Version = 0;
  std::uint32_t SpreadID = 0;
  std::uint32_t AppID = 0;
  std::uint32_t ChannelID = 0;
  std::uint16_t ClientType = 0;
  std::uint16_t UserFrom = 0;
  std::uint16_t InitPropTypeCount = 0;
  std::array<std::uint16_t, kNicknameUnits> Nickname{};
  std::array<std::uint8_t, 128> Name{};
  std::array<std::uint8_t, 16> Password{};
  std::array<std::uint8_t, 128> Avatar{};
  std::array<std::uint8_t, 42> DevCode{};
  std::array<std::uint8_t, 64> IP{};
  std::uint8_t Sex = 0;

  auto Fields() const {
    return std::tie(Version, SpreadID, AppID, ChannelID, ClientType, UserFrom, InitPropTypeCount,
                    Nickname, Name, Password, Avatar, DevCode, IP, Sex);
  }
};
// The account registration sends the same layout.
using MsgRouteRegisterAccount = MsgRouteRegisterThirdparty;

struct RegGive {
  std::uint32_t PropID = 0;
  std::int64_t PropCount = 0;
};

struct RegisterTrailer {
  std::string UnionID;
  std::string OpenID;
  std::vector<RegGive> Gifts;
  std::string Source;
  std::string Type;
  std::string City;
};

// The whole request body. InitPropTypeCount is set from the gifts (at most 65535 written).
std::vector<std::uint8_t> RegisterBody(MsgRouteRegisterThirdparty rec, const RegisterTrailer& t);

struct MsgRouteRegisterReply {
  std::array<std::uint8_t, 128> Username{};
  std::uint32_t UserID = 0;
  std::uint16_t UserFrom = 0;
  std::uint8_t Result = 0;
  // Username up to its first zero byte.
  std::string UsernameText() const;
};
// Nothing when fewer than 135 bytes are given.
std::optional<MsgRouteRegisterReply> DecodeRegisterReply(std::span<const std::uint8_t> body);

// Nickname rules shared by both registrations.
// Every run of eleven digits shaped like a mobile number (13x, 147, 15x..19x) replaced by
// repl, scanning left to right.
std::string ReplacePhoneRuns(std::string_view text, std::string_view repl);
// The text lower-cased (ASCII, Latin-1, Latin Extended-A, Greek, Cyrillic, full-width).
std::string LowerText(std::string_view text);
// The nickname field: the text lower-cased, as UTF-16, cut to 36 units, zero-filled.
std::array<std::uint16_t, kNicknameUnits> NicknameField(std::string_view text);
// The first 12 characters of the upper-case hex MD5 of text.
std::string Md5Prefix12(std::string_view text);
// Number of code points (invalid bytes count one each).
std::size_t CodePoints(std::string_view text);
// More than 7 code points: the first 3, "*" and the last 4; otherwise the text unchanged.
std::string ShortNickname(std::string_view text);

}  // namespace brisend::other
