// RPC frame writer and the pure steps of the reader.
#include "libs/orvex/protocol/tcp/frame.h"

#include <fmt/format.h>

namespace orvex::tcp {
namespace {

// Writes and reads frames made of a four-byte prefix, the total length, the header length, the
// encoded header and the body, with lengths in big-endian order. DecodeFrame() runs the checks in
// that order on a buffer and asks for more bytes until a frame is whole.
void PutBE32(std::string& b, uint32_t v) {
  b.push_back(static_cast<char>(v >> 24));
  b.push_back(static_cast<char>(v >> 16));
  b.push_back(static_cast<char>(v >> 8));
  b.push_back(static_cast<char>(v));
}
uint32_t GetBE32(const uint8_t* p) {
  return (uint32_t{p[0]} << 24) | (uint32_t{p[1]} << 16) | (uint32_t{p[2]} << 8) | uint32_t{p[3]};
}

}  // namespace

const utils::Error& ErrProtocolTypeInvalid() {
  static const utils::Error e(kErrProtocolTypeInvalid);
  return e;
}
const utils::Error& ErrMessageLengthInvalid() {
  static const utils::Error e(kErrMessageLengthInvalid);
  return e;
}

utils::Error AppendFrame(const Codec& c, const Message& m, std::string& buf) {
  if (!m.header) return utils::Error("failed to encode message: no header");
  auto h = c.Encode(Arg(static_cast<const Marshaler*>(m.header.get())));
  if (!h) return h.error().Wrap("failed to encode message");
  // Summed in 64 bits so that an oversized frame is noticed before the length is cut to 32 bits.
  // Nothing has been appended yet, so a failure leaves buf as it was.
  const uint64_t total = kFixedLength + h.value().size() + m.Data.size();
  if (total > 0xFFFFFFFFu) return utils::Error("failed to encode message: frame too large");
  buf.reserve(buf.size() + total);
  buf.push_back(static_cast<char>(kMagic0));
  buf.push_back(static_cast<char>(kMagic1));
  buf.push_back(static_cast<char>(MessageTypeRPC));
  buf.push_back(0);
  PutBE32(buf, static_cast<uint32_t>(total));
  PutBE32(buf, static_cast<uint32_t>(h.value().size()));
  buf.append(h.value());
  buf.append(m.Data);
  return {};
}

utils::Error CheckPrefix(const uint8_t* p) {
  if (p[0] != kMagic0 || p[1] != kMagic1)
    return utils::Error(fmt::format("protocol invalid, {}, {}, {}", PrefixLength, p[0], p[1]));
  if (p[2] != MessageTypeRPC) return ErrProtocolTypeInvalid();
  return {};
}

utils::Error CheckTotal(const uint8_t* p, uint32_t& total) {
  total = GetBE32(p);
  // The lower bound also keeps the subtraction of the first 8 bytes in DecodeFrame() from
  // wrapping.
  if (total < kFixedLength || total > kMaxFrameLength) return ErrMessageLengthInvalid();
  return {};
}

utils::Error DecodeRest(const Codec& c, std::string rest, Message& m) {
  if (rest.size() < 4) return ErrMessageLengthInvalid();
  const uint32_t h = GetBE32(reinterpret_cast<const uint8_t*>(rest.data()));
  // The size check above keeps this subtraction from wrapping. With 20 bytes and h = 6, the header
  // is bytes 4 to 9 and the body the remaining 10.
  if (h > rest.size() - 4) return ErrMessageLengthInvalid();
  if (auto e = c.Decode(std::string_view(rest).substr(4, h),
                        Reply(static_cast<Marshaler*>(m.header.get()))))
    return e;
  rest.erase(0, 4 + h);  // the body stays in this frame's own allocation
  m.Data = std::move(rest);
  return {};
}

DecodeState DecodeFrame(const Codec& c, std::string_view in, Message& m, std::size_t& consumed,
                        utils::Error& err) {
  // Stays 0 unless a whole frame is decoded, so the caller drops no input on NeedMore or Error.
  consumed = 0;
  const auto* p = reinterpret_cast<const uint8_t*>(in.data());
  if (in.size() < PrefixLength) return DecodeState::NeedMore;
  // Checked before the length has arrived, so a wrong stream is refused after its first bytes.
  if ((err = CheckPrefix(p))) return DecodeState::Error;
  if (in.size() < 8) return DecodeState::NeedMore;
  uint32_t total = 0;
  if ((err = CheckTotal(p + 4, total))) return DecodeState::Error;
  if (in.size() < total) return DecodeState::NeedMore;
  if ((err = DecodeRest(c, std::string(in.substr(8, total - 8)), m))) return DecodeState::Error;
  consumed = total;
  return DecodeState::Frame;
}

}  // namespace orvex::tcp
