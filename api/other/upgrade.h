// Account upgrade: with "accountUpgrade" = "1" the database server is asked to turn an old
// account into the account of the channel identity just verified. Whether the change may
// happen (who owns the old account) is the database server's decision; this server sends
// the names and the device code the client gave.
//
// 20507 MsgRouteChangeAccount, to the database server (322 bytes, little-endian, packed):
//   0 OldUserName [128] bytes | 128 UserName [128] bytes | 256 Password [16] zeros |
//   272 DeviceCode [42] ("udid") | 314 UserState i32 = 0 | 318 OldUserFrom u16 | 320 UserFrom u16
// 20508 MsgRouteChangeAccountReply (131 bytes): 0 OldUserName [128] | 128 OldUserFrom u16 |
//   130 Result u8 (0 or 2 accepted)
//
// The old account by the result's user-from: 35 or 36 -> "original_username" with the code
// of the channel key "original_userfrom" (0 when it has none); any other -> "coverUserName"
// with the result's own user-from.
#pragma once

#include <array>
#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <tuple>
#include <utility>

#include "api/other/other.h"
#include "internal/pkg/thirdparty/params.h"
#include "internal/pkg/thirdparty/result.h"

namespace brisend::other {

inline constexpr std::size_t kRouteChangeAccountSize = 322;
inline constexpr std::size_t kRouteChangeAccountReplySize = 131;

struct MsgRouteChangeAccount {
  std::array<std::uint8_t, 128> OldUserName{};
  std::array<std::uint8_t, 128> UserName{};
  std::array<std::uint8_t, 16> Password{};
  std::array<std::uint8_t, 42> DeviceCode{};
  std::int32_t UserState = 0;
  std::uint16_t OldUserFrom = 0;
  std::uint16_t UserFrom = 0;
  auto Fields() const {
    return std::tie(OldUserName, UserName, Password, DeviceCode, UserState, OldUserFrom,
                    UserFrom);
  }
};

struct MsgRouteChangeAccountReply {
  std::array<std::uint8_t, 128> OldUserName{};
  std::uint16_t OldUserFrom = 0;
  std::uint8_t Result = 0;
};

// The request for the parameters and the verified result (old account by the table above).
MsgRouteChangeAccount NewMsgRouteChangeAccount(const thirdparty::Params& params,
                                               const thirdparty::Result& result);
// "EOF" for an empty body, "unexpected EOF" under 131 bytes. Pure.
std::pair<std::optional<MsgRouteChangeAccountReply>, ::utils::Error>
DecodeMsgRouteChangeAccountReply(std::span<const std::uint8_t> body);

// Empty text and no error when no upgrade was asked for ("accountUpgrade", trimmed, not
// exactly "1") or the database server accepted it; otherwise the status-120 text and the
// error (the reply's result number in decimal when it refused).
boost::asio::awaitable<ReplyText> upgrade(thirdparty::Params& params, thirdparty::Result& result);

}  // namespace brisend::other
