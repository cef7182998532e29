// Records of the center and parent links. Pure codecs: bytes in, a record or an error out;
// no socket, no clock, no logging. All numbers little-endian, records packed.
//
// MsgRegisterServer, body of 0x7000 (159 bytes):
//   off size field
//     0   16 GUID            the link socket's own GUID
//    16   80 Name            40 UTF-16LE units, cut and zero-filled
//    96   40 Password        20 UTF-16LE units, cut and zero-filled
//   136    4 Type            4 (login server)
//   140    4 IP              0
//   144    4 Version         configured version
//   148    6 MacAddress      first interface's hardware address, zero-filled
//   154    1 NeedServerInfo  1
//   155    4 ServerFlag      10240 (0x2800)
//
// Registration reply, body of 0x7001 (variable; "text" = UTF-16LE units ending in a zero unit):
//   GUID 16 | Code 1 | CenterServerPass text | DBServerIP text | ParentServerIP text |
//   Command text | DBServerPass text | ParentServerPass text | IsChild 4 | ID 4 |
//   LogFilter 4 | KeepPingTimeOut 4 | MaxClient 2 | Port 2 | DBServerPort 2 |
//   ParentServerPort 2 | LogServerIP text | LogServerPort 2 | (ignored bytes)
//
// CommonServer, body of 0x7006 and 0x7009 (14 bytes): ID 4 | Type 4 | IP 4 (first octet
// high) | Port 2.   MsgCommonServerLeavePlatform, body of 0x7007 (8 bytes): ID 4 | Type 4.
//
// Routed server command 0x5002, body after the route header:
//   ID 2 | command text (UTF-16LE units up to and including a zero unit) | needReply 2
// Its reply 0x500E, MsgRouteServerCommandReply (514 bytes): ID 2 | Msg 256 UTF-16LE units,
//   cut and zero-filled.
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "libs/utils/error.h"

namespace brisend::center {

using Bytes = std::vector<uint8_t>;
using Guid = std::array<uint8_t, 16>;

inline constexpr size_t kRegisterServerSize = 159;
inline constexpr size_t kRegisterReplyHeadSize = 17;
inline constexpr size_t kCommonServerSize = 14;
inline constexpr size_t kLeavePlatformSize = 8;
inline constexpr size_t kCommandReplySize = 514;

// This server's description from the center's registration reply. Texts are UTF-16 units.
struct LoginServer {
  std::u16string Name;
  std::u16string Command;
  std::u16string IP;
  uint16_t Port = 0;
  uint32_t ID = 0;
  uint32_t IsChild = 0;
  uint32_t Type = 0;
  uint32_t LogFilter = 0;
  uint32_t KeepPingTimeOut = 0;
  uint32_t ThreadCount = 0;
  uint16_t MaxClient = 0;
  std::array<uint8_t, 6> MacAddress{};
  std::u16string CenterServerIP;
  std::u16string CenterServerPass;
  uint16_t CenterServerPort = 0;
  std::u16string DBServerIP;
  std::u16string DBServerPass;
  uint16_t DBServerPort = 0;
  std::u16string ParentServerIP;
  std::u16string ParentServerPass;
  uint16_t ParentServerPort = 0;
  std::u16string LogServerIP;
  uint16_t LogServerPort = 0;
};

// A platform server named in the center's notices.
struct CommonServer {
  uint32_t ID = 0;
  uint32_t Type = 0;
  uint32_t IP = 0;
  uint16_t Port = 0;
};

struct MsgCommonServerLeavePlatform {
  uint32_t ID = 0;
  uint32_t Type = 0;
};

struct MsgRegisterServerReply {
  Guid GUID{};
  uint8_t Code = 0;
};

// UTF-8 <-> UTF-16. Invalid input becomes U+FFFD; never throws.
std::u16string ToUTF16(std::string_view s);
std::string FromUTF16(std::u16string_view s);

// The 159-byte registration record.
Bytes NewMsgRegisterServer(std::string_view serviceName, std::string_view password,
                           const Guid& guid, uint32_t version, std::span<const uint8_t> mac);

// The first 17 bytes of a registration reply. Short input gives the short-read error:
// "EOF" for an empty body, "unexpected EOF" otherwise.
utils::Result<MsgRegisterServerReply> ReadRegisterReplyHead(std::span<const uint8_t> body);

// Reads the center's reply. Fails with "bad message" below 17 bytes (head untouched); else
// fills head, and fails with "register code: N" for a non-zero code (server untouched); else
// reads the description into server, or fails with "bad message" when the body ends inside
// a field or a text lacks its zero unit (server untouched). Name is not set here.
utils::Error DecodeRegisterReply(std::span<const uint8_t> body, MsgRegisterServerReply& head,
                                 bool& headRead, LoginServer& server);

utils::Result<CommonServer> ReadCommonServer(std::span<const uint8_t> body);
utils::Result<MsgCommonServerLeavePlatform> ReadLeavePlatform(std::span<const uint8_t> body);

// The 16-bit units from start up to the first zero unit, and the bytes consumed including
// that unit; (empty, 0) when fewer than 3 bytes remain or no zero unit ends the text.
std::pair<std::u16string, size_t> GetUint16Slice(std::span<const uint8_t> buf, size_t start);

// A routed server command's body (after the route header).
struct RouteServerCommand {
  uint16_t ID = 0;
  std::string text;           // decoded from UTF-16; empty when unreadable
  bool hasNeedReply = false;  // the 2 bytes after the text's zero unit are present
  uint16_t needReply = 0;
};
// Fails only when the ID cannot be read ("EOF", "unexpected EOF").
utils::Result<RouteServerCommand> ReadRouteServerCommand(std::span<const uint8_t> body);

// The 514-byte reply body.
Bytes NewRouteServerCommandReply(uint16_t id, std::string_view msg);

// The fallback parent password: 8 bytes (four zero bytes, then id ^ key little-endian) as
// 16 lower-case hex characters.
std::string ParentPassword(uint32_t id, uint32_t key);

// "%d.%d.%d.%d", most significant byte first.
std::string Long2IP(uint32_t ip);

}  // namespace brisend::center
