// Message records and framing of the message protocol: the writer (Encode/PackBody) and the
// reader (Decode/unpackByHeader). Pure: no sockets, no clock except the mask seed, no logging.
//
// Packet (all fields little-endian, packed):
//
//   0      2          4     5     6            7        8                  32
//   +------+----------+-----+-----+------------+--------+------------------+------+---------+
//   | Len  | MessageID| Mask| Flag| RouteCount | Offset | MsgBaseRoute (24)| body | trailer |
//   +------+----------+-----+-----+------------+--------+------------------+------+---------+
//                                                        only with a route          only with
//   MsgBaseRoute: GUID(16) FromServer(2) ToServer(2) ServerType(2) Reserved(2)      Flag 0x01
//   MessageSubEndHeader (last 28 bytes of a split packet):
//                 GUID(16) MessageSize(4) RealSize(4) Index(4)
//
//   Len     whole packet: header, route header, body, trailer
//   Offset  where the body starts: 8, or 32 with a route header
//   Flag    0x01 split packet, 0x02 masked, 0x04 substituted, 0x08 zlib, 0x10 route (writer),
//           0x40 packed (0x02/0x04/0x08 count only with it), 0x80 route (reader)
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <type_traits>
#include <vector>

#include "libs/pactline/uuid.h"
#include "libs/utils/error.h"

namespace pactline {

inline constexpr std::size_t HLMsg = 8;
inline constexpr std::size_t HLMsgRoute = 24;
inline constexpr std::size_t HLMsgSubend = 28;
inline constexpr std::size_t MaxPacketSize = 8192;
inline constexpr std::size_t SubPacketSize = 6000;
inline constexpr std::size_t ReadBufSize = 1024;
// Largest body an inflated (zlib) packet may grow to.
inline constexpr std::size_t MaxInflatedSize = 256 * 1024;
inline constexpr std::uint16_t MsgIDKeepAlive = 65535;

inline constexpr std::uint8_t MSG_HEADER_FLAG_NONE = 0x00;
inline constexpr std::uint8_t MSG_HEADER_FLAG_PACKET = 0x01;
inline constexpr std::uint8_t MSG_HEADER_FLAG_MASK = 0x02;
inline constexpr std::uint8_t MSG_HEADER_FLAG_ENCODE = 0x04;
inline constexpr std::uint8_t MSG_HEADER_FLAG_COMPRESS = 0x08;
inline constexpr std::uint8_t MSG_HEADER_FLAG_ROUTE = 0x10;
inline constexpr std::uint8_t MSG_HEADER_FLAG_DELAYSEND = 0x20;
inline constexpr std::uint8_t MSG_HEADER_FLAG_FILLED = 0x40;
inline constexpr std::uint8_t MSG_HEADER_FLAG_OFFSET = 0x80;

// Input data types of a connection; only WBDT_BASE64 changes the reader.
inline constexpr std::uint8_t WBDT_NONE = 0;
inline constexpr std::uint8_t WBDT_ZLIB = 1;
inline constexpr std::uint8_t WBDT_BASE64 = 2;

// The only framing error; it ends the connection.
inline constexpr const char* kErrHeaderLength = "message header length error";
// The writer refuses a message whose packed body plus offset does not fit 16 bits.
inline constexpr const char* kErrTooLarge = "message too large";

struct MsgHeader {
  std::uint16_t Len = 8;
  std::uint16_t MessageID = 0;
  std::uint8_t Mask = 0;
  std::uint8_t Flag = 0x0E;
  std::uint8_t RouteCount = 0;
  std::uint8_t Offset = 8;

  friend bool operator==(const MsgHeader&, const MsgHeader&) = default;
};

struct MsgBaseRoute {
  UUID GUID;
  std::uint16_t FromServer = 0;
  std::uint16_t ToServer = 0;
  std::uint16_t ServerType = 0;
  std::uint16_t Reserved = 0;

  // Exchanges FromServer and ToServer (a received route becomes the reply's route).
  void Swap() { std::swap(FromServer, ToServer); }
  friend bool operator==(const MsgBaseRoute&, const MsgBaseRoute&) = default;
};

struct MessageSubEndHeader {
  UUID GUID;
  std::uint32_t MessageSize = 0;  // packed body length + Offset
  std::uint32_t RealSize = 0;     // body length before packing + Offset
  std::uint32_t Index = 0;        // packet number within the message, from 0
};

// Body of the heartbeat 65535: TimeStamp, then DelayTime only when it is not 0.
struct MsgHeart {
  std::uint32_t TimeStamp = 0;
  std::uint32_t DelayTime = 0;
  std::vector<std::uint8_t> ToBytes() const;
};

// TimeStamp = now in Unix seconds; with an earlier time stamp t (Unix seconds),
// DelayTime = now in Unix milliseconds - t * 1000, kept in 32 bits.
MsgHeart NewMsgHeart(std::optional<std::int64_t> earlier = std::nullopt);
// The same with the current time given (Unix milliseconds), for tests.
MsgHeart NewMsgHeartAt(std::int64_t nowMillis, std::optional<std::int64_t> earlier);

MsgHeader NewMessageDefaultHeader(std::uint16_t id = 0);

// A message in memory. The body is always held unpacked: Decode unpacks it, Encode packs a
// copy, so a received message can be sent on unchanged. Not thread-safe; a handler owns the
// Message it receives and may keep or move it.
class Message {
 public:
  Message() = default;
  explicit Message(std::uint16_t id) : header_(NewMessageDefaultHeader(id)) {}

  MsgHeader& GetHeader() { return header_; }
  const MsgHeader& GetHeader() const { return header_; }
  void SetHeader(const MsgHeader& h) { header_ = h; }
  std::uint16_t GetMessageID() const { return header_.MessageID; }
  void SetMessageID(std::uint16_t id) { header_.MessageID = id; }

  const std::optional<MsgBaseRoute>& GetRoute() const { return route_; }
  std::optional<MsgBaseRoute>& GetRoute() { return route_; }
  void SetRoute(std::optional<MsgBaseRoute> r) { route_ = std::move(r); }

  const std::vector<std::uint8_t>& GetBody() const { return body_; }
  std::vector<std::uint8_t>& GetBody() { return body_; }
  void SetBody(std::vector<std::uint8_t> b) { body_ = std::move(b); }
  void SetBody(std::span<const std::uint8_t> b) { body_.assign(b.begin(), b.end()); }

  // The whole wire form: one packet, or the packets of a split message one after the other.
  // Does not change the message. Fails with "message too large" when the packed body plus
  // Offset exceeds 65535 bytes.
  utils::Result<std::vector<std::uint8_t>> Encode() const;

 private:
  MsgHeader header_;
  std::optional<MsgBaseRoute> route_;
  std::vector<std::uint8_t> body_;
};

inline Message NewMessage(std::uint16_t id = 0) {
  return Message(id);
}

// Packs a body once according to the header's request bits and updates the header in place
// (Flag, Mask, Len). A header that already has 0x40 leaves the body as it is.
std::vector<std::uint8_t> PackBody(std::span<const std::uint8_t> body, MsgHeader& h);

// Reverses PackBody as far as the header's flags say. An empty body is empty whatever the
// flags. Fails on a corrupt or oversized zlib stream.
utils::Result<std::vector<std::uint8_t>> unpackByHeader(const MsgHeader& h,
                                                        std::span<const std::uint8_t> packed);

// Per-connection reader state: the input data type and the reassembly of split messages.
// Owned by the connection's read task.
struct DecodeState {
  std::vector<std::uint8_t> msgBuf;  // at most 65535 bytes
  std::uint32_t offset = 0;
  UUID lastGuid;
  std::uint8_t dataType = WBDT_NONE;
};

struct DecodeResult {
  std::size_t consumed = 0;    // bytes taken off the front of the input
  std::optional<Message> msg;  // a whole message, if one was completed
  utils::Error err;            // framing error: the connection must end
};

// Takes at most one packet off the front of `input` (binary input) or works on the whole
// input (base64 input). consumed == 0 and no error: wait for more bytes. Never reads beyond
// the input or the announced sizes.
DecodeResult Decode(DecodeState& st, std::span<const std::uint8_t> input);

// Process-wide set of message IDs whose packets always carry a route header. Filled during
// start-up, before any connection runs; read without locks afterwards.
void RegisterRouteMsg(std::uint16_t id);
bool IsRouteMsg(std::uint16_t id);

// Installs the packing/unpacking substitution tables (the `pack_mix` configuration).
// Both must hold 256 entries and unpack must reverse pack (~unpack[pack[x]] == x);
// otherwise nothing changes and the error says why. Call before any connection runs.
utils::Error SetPackMix(std::span<const std::uint8_t> pack, std::span<const std::uint8_t> unpack);
// The same from configuration integers (each 0..255).
utils::Error SetPackMix(std::span<const int> pack, std::span<const int> unpack);
const std::array<std::uint8_t, 256>& PackMixTable();
const std::array<std::uint8_t, 256>& UnpackMixTable();

// Little-endian helpers.
// The 4 bytes at start as a number; 0 when fewer than 4 bytes follow start.
std::uint32_t GetUint32(std::span<const std::uint8_t> b, std::size_t start);
std::array<std::uint8_t, 4> Uint32ToBytes(std::uint32_t v);
// UTF-16 units from start as UTF-8 (surrogate pairs combined, zero units kept).
std::string Uint16SliceToBytes(std::span<const std::uint16_t> units, std::size_t start);

// Little-endian packed encodings of fixed-size values and the records above.
template <class T>
requires std::is_integral_v<T> std::vector<std::uint8_t> ToBytes(T v) {
  std::vector<std::uint8_t> out(sizeof(T));
  using U = std::make_unsigned_t<T>;
  U u = static_cast<U>(v);
  for (std::size_t i = 0; i < sizeof(T); ++i) out[i] = static_cast<std::uint8_t>(u >> (8 * i));
  return out;
}
std::vector<std::uint8_t> ToBytes(const MsgHeader& h);
std::vector<std::uint8_t> ToBytes(const MsgBaseRoute& r);
std::vector<std::uint8_t> ToBytes(const MessageSubEndHeader& s);
std::vector<std::uint8_t> ToBytes(const UUID& u);
// Nothing given: one zero byte.
inline std::vector<std::uint8_t> ToBytes() {
  return {0};
}

// Record readers over at least HLMsg / HLMsgRoute / HLMsgSubend bytes.
MsgHeader ReadHeader(std::span<const std::uint8_t, HLMsg> b);
MsgBaseRoute ReadRoute(std::span<const std::uint8_t, HLMsgRoute> b);
MessageSubEndHeader ReadSubEnd(std::span<const std::uint8_t, HLMsgSubend> b);

}  // namespace pactline
