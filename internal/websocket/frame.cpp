// WebSocket frame codec.
#include "internal/websocket/frame.h"

#include <algorithm>
#include <cstring>

namespace brisend::websocket {

bool ParseHeader(std::span<const std::uint8_t> in, FrameHeader& h) {
  if (in.size() < 2) return false;
  h.fin = (in[0] & 0x80) != 0;
  h.rsv = static_cast<std::uint8_t>((in[0] >> 4) & 0x07);
  h.opcode = in[0] & 0x0F;
  h.masked = (in[1] & 0x80) != 0;
  std::uint64_t len = in[1] & 0x7F;
  std::size_t pos = 2;
  if (len == 126) {
    if (in.size() < 4) return false;
    len = (std::uint64_t{in[2]} << 8) | in[3];
    pos = 4;
  } else if (len == 127) {
    if (in.size() < 10) return false;
    len = 0;
    for (int i = 0; i < 8; ++i) len = (len << 8) | in[2 + i];
    len &= ~(std::uint64_t{1} << 63);
    pos = 10;
  }
  if (h.masked) {
    if (in.size() < pos + 4) return false;
    std::memcpy(h.mask.data(), in.data() + pos, 4);
    pos += 4;
  } else {
    h.mask = {};
  }
  h.length = len;
  h.header_size = pos;
  return true;
}

std::size_t EncodeHeader(std::uint8_t opcode, std::uint64_t n,
                         std::array<std::uint8_t, kMaxHeaderSize>& out) {
  out[0] = static_cast<std::uint8_t>(0x80 | (opcode & 0x0F));
  if (n <= 125) {
    out[1] = static_cast<std::uint8_t>(n);
    return 2;
  }
  if (n <= 0xFFFF) {
    out[1] = 126;
    out[2] = static_cast<std::uint8_t>(n >> 8);
    out[3] = static_cast<std::uint8_t>(n);
    return 4;
  }
  out[1] = 127;
  for (int i = 0; i < 8; ++i) out[2 + i] = static_cast<std::uint8_t>(n >> (56 - 8 * i));
  return 10;
}

void ApplyMask(std::span<std::uint8_t> data, const std::array<std::uint8_t, 4>& key,
               std::uint64_t offset) {
  for (std::size_t i = 0; i < data.size(); ++i) data[i] ^= key[(offset + i) & 3];
}

std::array<std::uint8_t, 4> CloseFrame(std::uint16_t status) {
  return {0x88, 0x02, static_cast<std::uint8_t>(status >> 8), static_cast<std::uint8_t>(status)};
}

Decoder::Result Decoder::Decode(std::span<std::uint8_t> buf, ControlSink& sink) {
  Result r;
  std::size_t in = 0;   // read position
  std::size_t out = 0;  // write position of data bytes
  while (!ended_ && in < buf.size()) {
    if (!in_frame_) {
      // Gather header bytes (possibly across calls) until a whole header is there.
      std::size_t take = std::min(kMaxHeaderSize - hdr_len_, buf.size() - in);
      std::memcpy(hdr_.data() + hdr_len_, buf.data() + in, take);
      FrameHeader h;
      if (!ParseHeader(std::span<const std::uint8_t>(hdr_.data(), hdr_len_ + take), h)) {
        hdr_len_ = static_cast<std::uint8_t>(hdr_len_ + take);
        in += take;
        continue;
      }
      // Only the header's own bytes are consumed; the rest of `take` is payload.
      in += h.header_size - hdr_len_;
      hdr_len_ = 0;
      if (!h.masked) {
        ended_ = true;
        r.close_status = kCloseProtocolError;
        break;
      }
      if (h.opcode == kClose) {
        ended_ = true;
        break;
      }
      if (h.opcode == kText || h.opcode == kBinary) last_data_opcode_ = h.opcode;
      cur_ = h;
      remaining_ = h.length;
      offset_ = 0;
      in_frame_ = true;
      control_.clear();
    }
    bool control = cur_.opcode == kPing || cur_.opcode == kPong;
    std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(remaining_, buf.size() - in));
    if (n > 0) {
      std::span<std::uint8_t> chunk(buf.data() + in, n);
      if (control) {
        std::size_t keep =
            std::min(n, kMaxControlPayload - std::min(kMaxControlPayload, control_.size()));
        if (keep > 0 && cur_.opcode == kPing) {
          std::size_t start = control_.size();
          control_.append(reinterpret_cast<const char*>(chunk.data()), keep);
          ApplyMask(std::span<std::uint8_t>(
                        reinterpret_cast<std::uint8_t*>(control_.data()) + start, keep),
                    cur_.mask, offset_);
        }
      } else {
        ApplyMask(chunk, cur_.mask, offset_);
        std::memmove(buf.data() + out, chunk.data(), n);
        out += n;
      }
      in += n;
      offset_ += n;
      remaining_ -= n;
    }
    if (remaining_ == 0) {
      in_frame_ = false;
      if (cur_.opcode == kPing)
        sink.OnPing(std::span<const std::uint8_t>(
            reinterpret_cast<const std::uint8_t*>(control_.data()), control_.size()));
      if (control) {
        control_.clear();
        control_.shrink_to_fit();
      }
    }
  }
  r.data = out;
  r.ended = ended_;
  return r;
}

}  // namespace brisend::websocket
