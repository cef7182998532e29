// The user server's login reply 21742 (guest and user-name logins) and its dispatcher on the
// parent link.
//
//   offset width field
//   0      72    UserName [36] uint16, UTF-16, zero-padded
//   72     1     Result uint8 (0 success, else the user server's code)
//   73     4     UserID uint32     success only
//   77     4     HallID uint32     success; with Result 5 the locked account's user ID
//   81     16    GUID              success only: the GUID of this login
//
// Success needs 97 bytes; a Result-5 reply carries its user ID only with at least 81 bytes;
// other refusals need the 73 bytes up to Result.
#pragma once

#include <array>
#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <optional>
#include <span>
#include <utility>

#include "libs/pactline/message.h"
#include "libs/pactline/socket.h"
#include "libs/pactline/uuid.h"
#include "libs/utils/error.h"

namespace brisend::username {

inline constexpr std::size_t kLoginReplyMinSize = 73;
inline constexpr std::size_t kLoginReplyLockedSize = 81;
inline constexpr std::size_t kLoginReplySuccessSize = 97;

struct MsgRouteLoginByUsernameReply {
  std::array<std::uint16_t, 36> UserName{};
  std::uint8_t Result = 0;
  std::uint32_t UserID = 0;
  std::uint32_t HallID = 0;
  pactline::UUID GUID;
};

// Under 73 bytes: nothing, "bad message". Result not 0: the reply (UserID = the locked
// account's for Result 5 with 81 bytes, else 0) and "code: <Result>". Result 0 under 97
// bytes: nothing, "illegel reply". Otherwise the reply and no error. Pure.
std::pair<std::optional<MsgRouteLoginByUsernameReply>, ::utils::Error>
DecodeMsgRouteLoginByUsernameReply(std::span<const std::uint8_t> body);

// Dispatcher of 21742 on the parent link: hands the reply to the slot (route GUID, 21742),
// or logs "username login reply failed" and drops it.
boost::asio::awaitable<void> LoginByUsernameReply(pactline::SocketPtr s, pactline::Message m);

// Enters LoginByUsernameReply under 21742 (upstream side) and marks 21742 as routed. Part
// of the package's start-up registration.
void RegisterReply();

}  // namespace brisend::username
