// User-name login: client message 17, the user-server request 21771 and its reply 21742
// (reader in reply.h), the hall choice and the answers 3 (success) and 4 (failure).
//
// Message 17 body (little-endian):
//   0  4     GameShortName uint32
//   4  1     IsZoltePlatform (1 = true, anything else false)
//   5  rest  ciphertext, Des under the 16-byte connection GUID (8..512 bytes, multiple of 8)
// Plain text, read from the 512-byte deciphered buffer:
//   Password  UTF-16LE units, zero unit      6..16 UTF-8 bytes, else 2 "bad password"
//   UserName  UTF-16LE units, zero unit      2..16 units, else 1 "bad username"
//   MacAddress 6 bytes                       fewer left: 4 "bad mac address"
//   6 bytes not read
//   UserID uint32                            only when more than 16 bytes follow the name
//
// Request 21771, MsgRouteLoginByUsernameV3 (147 bytes):
//   0 UserID u32 | 4 ByFlag u8 | 5 ByRe [3] | 8 Password [16] (raw MD5 of the last digest
//   round) | 24 UserName [36]u16 | 96 SIP [24] | 120 IP u32 | 124 GameShortName u32 |
//   128 AppID u32 | 132 ChannelID u32 | 136 Version u64 | 144 ClientType u16 (& 0x0FFF) |
//   146 IsZoltePlatform u8
//
// Answer 3 (Marshal): GUID [16] | UserID u32 | ServerIP u32 | ServerPort u16 |
//   ServerIPStr bytes + 0 | entry count u8 | each ServerIPArr entry bytes + 0 | LoginData + 0
// Answer 4: Result u8 | UserID u32 (5 bytes).
#pragma once

#include <array>
#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <tuple>
#include <vector>

#include "api/roundtrip/roundtrip.h"
#include "api/username/pwderr.h"
#include "internal/hall/hall.h"
#include "internal/pkg/kestrix/kestrix.h"
#include "internal/server/node_context.h"
#include "libs/pactline/message.h"
#include "libs/pactline/socket.h"
#include "libs/pactline/uuid.h"
#include "libs/utils/error.h"

namespace brisend::username {

inline constexpr std::size_t kLoginMinBodySize = 5;
inline constexpr std::size_t kRouteLoginSize = 147;
inline constexpr std::size_t kAddrFieldSize = 128;
inline constexpr int kPasswordRounds = 3;

// The decoded message 17.
struct MsgLoginByUsername {
  std::uint32_t GameShortName = 0;
  bool IsZoltePlatform = false;
  std::string Password;                 // UTF-8
  std::vector<std::uint16_t> UserName;  // units as received, without the zero
  std::array<std::uint8_t, 6> MacAddress{};
  std::uint32_t UserID = 0;
};

struct MsgRouteLoginByUsernameV3 {
  std::uint32_t UserID = 0;
  std::uint8_t ByFlag = 0;
  std::array<std::uint8_t, 3> ByRe{};
  std::array<std::uint8_t, 16> Password{};
  std::array<std::uint16_t, 36> UserName{};
  std::array<std::uint8_t, 24> SIP{};
  std::uint32_t IP = 0;
  std::uint32_t GameShortName = 0;
  std::uint32_t AppID = 0;
  std::uint32_t ChannelID = 0;
  std::uint64_t Version = 0;
  std::uint16_t ClientType = 0;
  std::uint8_t IsZoltePlatform = 0;

  auto Fields() const {
    return std::tie(UserID, ByFlag, ByRe, Password, UserName, SIP, IP, GameShortName, AppID,
                    ChannelID, Version, ClientType, IsZoltePlatform);
  }
  // The 147 wire bytes.
  std::vector<std::uint8_t> Bytes() const;
};

using AddrField = std::array<std::uint8_t, kAddrFieldSize>;

// A successful login.
struct MsgLoginByUsernameReply {
  pactline::UUID GUID;
  std::uint32_t UserID = 0;
  std::uint32_t ServerIP = 0;
  std::uint16_t ServerPort = 0;
  AddrField ServerIPStr{};
  std::vector<AddrField> ServerIPArr;  // mini-game clients only
  std::string LoginData;
};

// The message 3 body; for no record a single zero byte. A 128-byte address without a zero
// byte is written whole, then the zero; at most 255 entries are written.
std::vector<std::uint8_t> Marshal(const std::optional<MsgLoginByUsernameReply>& r);

// The message 4 body.
std::vector<std::uint8_t> MarshalFailed(std::uint8_t result, std::uint32_t userID);

// The bytes of an address field before its first zero byte (all 128 when none).
std::string AddrText(const AddrField& f);

// Decoding and checks of message 17 with the connection GUID as the key. Pure.
struct Decoded {
  std::optional<MsgLoginByUsername> msg;
  std::uint8_t code = 255;
  ::utils::Error err;
};
Decoded DecodeMsgLoginByUsername(const pactline::UUID& key, std::span<const std::uint8_t> body);
Decoded DecodeMsgLoginByUsername(const pactline::Socket& s, std::span<const std::uint8_t> body);

// The 16 raw bytes of the last round of PasswordMd5(text, rounds) (32 upper-case hex digits).
std::array<std::uint8_t, 16> PasswordDigest(std::string_view text, int rounds);

// Request 21771 from the session record and the message.
MsgRouteLoginByUsernameV3 NewMsgRouteLoginByUsername(const server::NodeContext& node,
                                                     const MsgLoginByUsername& msg);

// What DoLoginByUsername gives back: on success the record and code 0; on failure no record,
// the code, the refusal's user ID (else 0) and the error text for the caller's log.
struct LoginResult {
  std::optional<MsgLoginByUsernameReply> reply;
  std::uint8_t code = 255;
  std::uint32_t userID = 0;
  ::utils::Error err;
};

// Collaborators of the login; empty members use the process's own (tests replace them).
struct Deps {
  const roundtrip::Upstream* upstream = nullptr;
  rate::Limiter* limiter = nullptr;
  circuitbreaker::Breakers* breakers = nullptr;
  const PwdErrCounter* pwdErr = nullptr;
  std::function<boost::asio::awaitable<std::int64_t>(std::string deviceCode)> weight;
  std::function<hall::DispatchResult(const pactline::UUID& guid, std::uint32_t userID,
                                     std::uint32_t svrID, std::int64_t weight,
                                     std::uint32_t hashVal, bool isWebsocket)>
      dispatch;
  std::function<std::vector<std::string>(const server::NodeContext& node, std::string_view ip,
                                         std::uint16_t port, std::uint32_t appID)>
      miniGameAddrs;
  // (trace ID, application ID, channel ID, user ID) -> the login data; its text is used even
  // when an error comes with it.
  std::function<boost::asio::awaitable<kestrix::LoginData>(
      std::string traceID, std::uint32_t appID, std::uint32_t channelID, std::uint32_t userID)>
      loginData;
  std::chrono::nanoseconds wait = roundtrip::kDefaultWait;
};
// Replaces the collaborators (start-up or tests; not while logins run).
void SetDeps(Deps d);

// The exchange with the user server, the hall choice, the login record and the login data.
// The node must stay alive until the coroutine ends (the caller holds it).
boost::asio::awaitable<LoginResult> DoLoginByUsername(server::NodeContextPtr node,
                                                      MsgRouteLoginByUsernameV3 req);

// Message handler of 17 (client side): answers 3 or 4 on the same socket on every way out.
boost::asio::awaitable<void> LoginByUsername(pactline::SocketPtr s, pactline::Message m);

// Start-up registration: 17 (client side), and the 21742 dispatcher with its route mark.
void Register();

}  // namespace brisend::username
