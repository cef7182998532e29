// WebSocket frame codec (RFC 6455 section 5.2). Pure: bytes in, data bytes and control
// events out; no socket, no clock, no allocation beyond a control frame's 125 bytes.
//
//   0                   1                   2                   3
//   0 1 2 3 4 5 6 7 8 9 0 1 2 3 4 5 6 7 8 9 0 1 2 3 4 5 6 7 8 9 0 1
//  +-+-+-+-+-------+-+-------------+-------------------------------+
//  |F|R|R|R| opcode|M| Payload len |    Extended payload length    |
//  |I|S|S|S|  (4)  |A|     (7)     |             (16/64)           |
//  |N|V|V|V|       |S|             |   (if payload len==126/127)   |
//  | |1|2|3|       |K|             |                               |
//  +-+-+-+-+-------+-+-------------+ - - - - - - - - - - - - - - - +
//  |     Extended payload length continued, if payload len == 127  |
//  + - - - - - - - - - - - - - - - +-------------------------------+
//  |                               |Masking-key, if MASK set to 1  |
//  +-------------------------------+-------------------------------+
//  | Masking-key (continued)       |          Payload Data         |
//  +-------------------------------- - - - - - - - - - - - - - - - +
//  :                     Payload Data continued ...                :
//  +---------------------------------------------------------------+
//
// Lengths: 0-125 stand in the 7 bits; 126: a 16-bit big-endian length follows; 127: a 64-bit
// big-endian length follows (its top bit is ignored). Payload byte i is XOR-ed with byte
// i mod 4 of the masking key. Opcodes: 0 continuation, 1 text, 2 binary, 8 close, 9 ping,
// 10 pong.
//
// How this server reads frames: every data opcode (0-2 and the unknown 3-7, 11-15) feeds one
// byte stream; FIN and RSV are not checked; a control frame may come between fragments; a
// ping's first 125 payload bytes are echoed in a pong, the rest skipped; a close frame ends
// the stream; a frame without a mask ends it with close status 1002.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>

namespace brisend::websocket {

enum Opcode : std::uint8_t {
  kContinuation = 0,
  kText = 1,
  kBinary = 2,
  kClose = 8,
  kPing = 9,
  kPong = 10,
};

inline constexpr std::uint16_t kCloseNormal = 1000;
inline constexpr std::uint16_t kCloseProtocolError = 1002;
inline constexpr std::size_t kMaxHeaderSize = 14;
inline constexpr std::size_t kMaxControlPayload = 125;

// Wide members first: the decoder keeps one per connection.
struct FrameHeader {
  std::uint64_t length = 0;
  std::size_t header_size = 0;  // bytes taken by the header
  std::array<std::uint8_t, 4> mask{};
  bool fin = false;
  std::uint8_t rsv = 0;  // bits RSV1..RSV3 as 0b100, 0b010, 0b001
  std::uint8_t opcode = 0;
  bool masked = false;
};

// Reads a frame header from the start of in. False when more bytes are needed.
bool ParseHeader(std::span<const std::uint8_t> in, FrameHeader& h);

// Writes an unmasked server frame header (FIN set, RSV clear) for a payload of n bytes.
// Returns its size (2, 4 or 10).
std::size_t EncodeHeader(std::uint8_t opcode, std::uint64_t n,
                         std::array<std::uint8_t, kMaxHeaderSize>& out);

// XORs data with the key, starting at payload offset `offset`.
void ApplyMask(std::span<std::uint8_t> data, const std::array<std::uint8_t, 4>& key,
               std::uint64_t offset);

// A whole close frame with the 2-byte status (4 bytes).
std::array<std::uint8_t, 4> CloseFrame(std::uint16_t status);

// Control events met while decoding.
class ControlSink {
 public:
  virtual ~ControlSink() = default;
  // A ping is complete; payload holds its first 125 bytes. Answer with a pong.
  virtual void OnPing(std::span<const std::uint8_t> payload) = 0;
};

// The reading side of one connection: turns raw client bytes into the data stream.
// Not thread-safe (one read task).
class Decoder {
 public:
  struct Result {
    std::size_t data = 0;            // data bytes now at the front of the buffer
    bool ended = false;              // the stream is over (close frame or protocol error)
    std::uint16_t close_status = 0;  // a close frame to send because of the input, or 0
  };

  // Decodes buf in place: payload bytes of data frames are unmasked and packed to the front
  // of buf (the output never exceeds the input). Bytes after the end of the stream are
  // ignored; once ended, every call returns ended with no data.
  Result Decode(std::span<std::uint8_t> buf, ControlSink& sink);

  bool Ended() const { return ended_; }
  // The opcode of the last text or binary frame (continuations carry it on); 0 before one.
  std::uint8_t PayloadType() const { return last_data_opcode_; }

 private:
  std::array<std::uint8_t, kMaxHeaderSize> hdr_{};
  std::uint8_t hdr_len_ = 0;
  bool in_frame_ = false;
  bool ended_ = false;
  std::uint8_t last_data_opcode_ = 0;
  FrameHeader cur_;
  std::uint64_t remaining_ = 0;
  std::uint64_t offset_ = 0;
  std::string control_;  // payload of the control frame being read (at most 125 bytes)
};

}  // namespace brisend::websocket
