// Fuzzes the WebSocket frame reader: decoding the input whole and in pieces must give the
// same data stream, the same pings and the same end; the output never exceeds the input.
// The tail of the input also drives the handshake check.
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "internal/websocket/frame.h"
#include "internal/websocket/handshake.h"

namespace ws = brisend::websocket;

namespace {
struct Sink : ws::ControlSink {
  std::vector<std::string> pings;
  void OnPing(std::span<const std::uint8_t> p) override {
    if (p.size() > ws::kMaxControlPayload) __builtin_trap();
    pings.emplace_back(reinterpret_cast<const char*>(p.data()), p.size());
  }
};

struct Out {
  std::string data;
  std::vector<std::string> pings;
  bool ended = false;
  std::uint16_t close = 0;
};

Out Run(const std::uint8_t* d, std::size_t n, std::size_t chunk) {
  ws::Decoder dec;
  Sink sink;
  Out o;
  for (std::size_t pos = 0; pos < n;) {
    std::size_t k = chunk == 0 ? n - pos : std::min(chunk, n - pos);
    std::vector<std::uint8_t> part(d + pos, d + pos + k);
    auto r = dec.Decode(part, sink);
    if (r.data > k) __builtin_trap();
    o.data.append(reinterpret_cast<const char*>(part.data()), r.data);
    if (r.close_status) o.close = r.close_status;
    o.ended = r.ended;
    pos += k;
  }
  o.pings = sink.pings;
  return o;
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  std::size_t chunk = (data[0] % 17) + 1;
  Out whole = Run(data + 1, size - 1, 0);
  Out parts = Run(data + 1, size - 1, chunk);
  if (whole.data != parts.data || whole.pings != parts.pings || whole.ended != parts.ended ||
      whole.close != parts.close)
    __builtin_trap();

  std::string_view s(reinterpret_cast<const char*>(data), size);
  std::string_view f[8];
  for (auto& x : f) {
    auto nl = s.find('\n');
    x = s.substr(0, nl);
    s = nl == std::string_view::npos ? std::string_view{} : s.substr(nl + 1);
  }
  ws::HandshakeRequest req{f[0], f[1], f[2], f[3], f[4], f[5], f[6], f[7]};
  auto r = ws::Handshake(req);
  if (r.status == 101 && r.protocols.size() > 1) __builtin_trap();
  return 0;
}
