// Shared driver: feeds the input to Decode in chunks (sizes taken from the first byte) the way
// a read loop does, and checks that every decoded message survives a write/read round trip.
#pragma once

#include <cstdint>
#include <cstdlib>
#include <vector>

#include "libs/pactline/message.h"

namespace fuzzpact {

inline void Check(bool ok) {
  if (!ok) std::abort();
}

inline void RoundTrip(const pactline::Message& m) {
  auto wire = m.Encode();
  if (!wire) return;  // too large for the length field: refused, never truncated
  pactline::DecodeState st;
  std::vector<pactline::Message> got;
  std::size_t pos = 0;
  const auto& w = wire.value();
  for (;;) {
    auto r = pactline::Decode(st, std::span<const std::uint8_t>(w).subspan(pos));
    Check(!r.err);
    if (r.consumed == 0) break;
    pos += r.consumed;
    if (r.msg) got.push_back(std::move(*r.msg));
  }
  Check(pos == w.size() && got.size() == 1);
  Check(got[0].GetBody() == m.GetBody() && got[0].GetMessageID() == m.GetMessageID());
}

inline void Drive(const std::uint8_t* data, std::size_t size, std::uint8_t dataType) {
  if (size == 0) return;
  const std::size_t chunk = 1 + data[0] % 64;
  ++data;
  --size;
  pactline::DecodeState st;
  st.dataType = dataType;
  std::vector<std::uint8_t> buf;
  for (std::size_t off = 0; off < size; off += chunk) {
    const std::size_t n = std::min(chunk, size - off);
    buf.insert(buf.end(), data + off, data + off + n);
    std::size_t pos = 0;
    for (;;) {
      auto r = pactline::Decode(st, std::span<const std::uint8_t>(buf).subspan(pos));
      Check(r.consumed <= buf.size() - pos);
      if (r.err) return;  // the connection would end here
      if (r.consumed == 0) break;
      pos += r.consumed;
      if (r.msg) {
        Check(r.msg->GetBody().size() <= pactline::MaxInflatedSize);
        if (dataType != pactline::WBDT_BASE64) RoundTrip(*r.msg);
      }
    }
    buf.erase(buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(pos));
    Check(buf.size() <= 65535 + chunk || dataType == pactline::WBDT_BASE64);
  }
}

}  // namespace fuzzpact
