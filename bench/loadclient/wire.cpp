// Request builders and reply cutters of the load client.
#include "bench/loadclient/wire.h"

#include <array>
#include <cstring>
#include <string_view>

#include "libs/pactline/des.h"
#include "libs/pactline/message.h"

namespace bench {
namespace {

void PutLE(Bytes& b, std::uint64_t v, int n) {
  for (int i = 0; i < n; ++i) b.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
}

Bytes Encoded(std::uint16_t id, Bytes body) {
  pactline::Message m(id);
  m.SetBody(std::move(body));
  auto r = m.Encode();
  return r ? std::move(r).value() : Bytes{};
}

// Fixed key of the frames the client writes; any key will do, the server unmasks each byte.
constexpr std::array<std::uint8_t, 4> kMaskKey{0x37, 0xfa, 0x21, 0x3d};

}  // namespace

Bytes HandshakeRequest(const std::string& deviceCode) {
  Bytes b;
  PutLE(b, 1, 8);      // version
  PutLE(b, 1, 4);      // application
  PutLE(b, 1, 4);      // channel
  PutLE(b, 16388, 2);  // Android with the 16384 flag
  std::array<std::uint8_t, 42> dev{};
  std::memcpy(dev.data(), deviceCode.data(), std::min(deviceCode.size(), dev.size()));
  b.insert(b.end(), dev.begin(), dev.end());
  return Encoded(19, std::move(b));
}

Bytes GuestLoginRequest(std::uint64_t n) {
  const std::array<std::uint8_t, 8> key{7, 1, 9, 3, 5, 2, 8, 4};
  Bytes plain(24, 0);
  for (int i = 0; i < 8; ++i) plain[i] = static_cast<std::uint8_t>(n >> (8 * i));
  std::memcpy(plain.data() + 8, "benchdev", 8);
  plain[16] = static_cast<std::uint8_t>(16388 & 0xff);
  plain[17] = static_cast<std::uint8_t>(16388 >> 8);
  pactline::Des des;
  auto enc = des.Encrypt(plain, key);
  Bytes body(key.begin(), key.end());
  if (enc) body.insert(body.end(), enc->begin(), enc->begin() + static_cast<std::ptrdiff_t>(plain.size()));
  return Encoded(9, std::move(body));
}

Bytes ChannelLoginRequest(std::uint64_t key, const std::string& uri, const std::string& query) {
  Bytes b;
  PutLE(b, key, 8);
  b.push_back(0);
  b.insert(b.end(), uri.begin(), uri.end());
  b.push_back(0);
  b.insert(b.end(), query.begin(), query.end());
  return Encoded(22, std::move(b));
}

bool ChannelLoginSucceeded(const Bytes& body) {
  static constexpr std::string_view kOk = "return {status=0,";
  if (body.size() < 12 + kOk.size()) return false;
  return std::memcmp(body.data() + 12, kOk.data(), kOk.size()) == 0;
}

Bytes HeartbeatRequest() {
  Bytes b;
  PutLE(b, 1700000000u, 4);
  return Encoded(pactline::MsgIDKeepAlive, std::move(b));
}

Bytes RedisPing() {
  static const char kPing[] = "*1\r\n$4\r\nPING\r\n";
  return Bytes(kPing, kPing + sizeof(kPing) - 1);
}

std::string UpgradeRequest(const std::string& host, unsigned port, const std::string& path) {
  return "GET " + path + " HTTP/1.1\r\nHost: " + host + ":" + std::to_string(port) +
         "\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
         "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n\r\n";
}

Bytes ClientFrame(const Bytes& payload) {
  Bytes f;
  f.push_back(0x82);  // FIN, binary
  const std::size_t n = payload.size();
  if (n <= 125) {
    f.push_back(static_cast<std::uint8_t>(0x80 | n));
  } else if (n <= 0xffff) {
    f.push_back(0x80 | 126);
    f.push_back(static_cast<std::uint8_t>(n >> 8));
    f.push_back(static_cast<std::uint8_t>(n));
  } else {
    f.push_back(0x80 | 127);
    for (int i = 7; i >= 0; --i) f.push_back(static_cast<std::uint8_t>(std::uint64_t(n) >> (8 * i)));
  }
  f.insert(f.end(), kMaskKey.begin(), kMaskKey.end());
  for (std::size_t i = 0; i < n; ++i) f.push_back(payload[i] ^ kMaskKey[i % 4]);
  return f;
}

Cut CutFrame(const std::uint8_t* p, std::size_t n, FrameHead& out) {
  if (n < 2) return Cut::NeedMore;
  out.opcode = p[0] & 0x0f;
  if (out.opcode == 8 || (p[1] & 0x80)) return Cut::Bad;
  std::uint64_t len = p[1] & 0x7f;
  std::size_t h = 2;
  if (len == 126) {
    if (n < 4) return Cut::NeedMore;
    len = (std::uint64_t(p[2]) << 8) | p[3];
    h = 4;
  } else if (len == 127) {
    if (n < 10) return Cut::NeedMore;
    len = 0;
    for (int i = 0; i < 8; ++i) len = (len << 8) | p[2 + i];
    h = 10;
  }
  if (len > (1u << 20)) return Cut::Bad;
  if (n < h + len) return Cut::NeedMore;
  out.header = h;
  out.length = len;
  return Cut::Ok;
}

Cut CutPacket(const std::uint8_t* p, std::size_t n, PacketHead& out) {
  if (n < 8) return Cut::NeedMore;
  std::size_t len = p[0] | (std::size_t(p[1]) << 8);
  if (len < 8) return Cut::Bad;
  if (n < len) return Cut::NeedMore;
  out.length = len;
  out.id = static_cast<std::uint16_t>(p[2] | (p[3] << 8));
  out.offset = p[7] < 8 || p[7] > len ? 8 : p[7];
  return Cut::Ok;
}

}  // namespace bench
