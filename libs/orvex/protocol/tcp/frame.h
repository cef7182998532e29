// The RPC frame. Multi-byte integers big-endian, no padding:
//
//   offset size field
//   0      2    magic          0xAC 0xDF
//   2      1    type           0 (MessageTypeRPC), the only type
//   3      1    reserved       written 0, not looked at
//   4      4    total length T whole frame, these 12 bytes included: T = 12 + H + B
//   8      4    header length H
//   12     H    header         the codec's encoding of the Header
//   12+H   B    body           encoded argument or result, opaque here
//
// Pure functions: bytes in, a verdict out; nothing reads past its input.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "libs/orvex/message.h"

namespace orvex::tcp {

inline constexpr uint8_t kMagic0 = 0xAC;
inline constexpr uint8_t kMagic1 = 0xDF;
inline constexpr uint8_t MessageTypeRPC = 0;
inline constexpr std::size_t PrefixLength = 4;
inline constexpr std::size_t kFixedLength = 12;
// Largest frame accepted (16 MiB): far above anything the name service sends.
inline constexpr uint32_t kMaxFrameLength = 16u << 20;

inline constexpr const char* kErrProtocolTypeInvalid = "protocol type invalid";
inline constexpr const char* kErrMessageLengthInvalid = "message length invalid";

const utils::Error& ErrProtocolTypeInvalid();
const utils::Error& ErrMessageLengthInvalid();

// Appends one frame for m to buf (buf is not emptied first). Nothing is appended on error.
utils::Error AppendFrame(const Codec& c, const Message& m, std::string& buf);

// Checks the 4 prefix bytes (magic and type).
utils::Error CheckPrefix(const uint8_t* p);
// Reads the total length from 4 bytes and checks it against 12 and the maximum.
utils::Error CheckTotal(const uint8_t* p, uint32_t& total);
// rest: the T - 8 bytes after the total length. Fills m's header and moves the body into
// m.Data (rest is consumed). On error Data keeps its old value.
utils::Error DecodeRest(const Codec& c, std::string rest, Message& m);

// Whole-buffer decoding for tests and fuzzing: consumed = T on success; NeedMore when the
// buffer holds no complete frame yet (and no error is visible so far).
enum class DecodeState { Frame, NeedMore, Error };
DecodeState DecodeFrame(const Codec& c, std::string_view in, Message& m, std::size_t& consumed,
                        utils::Error& err);

}  // namespace orvex::tcp
