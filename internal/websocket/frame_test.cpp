// Frame codec and handshake: header forms, masking, the stream decoder's cases.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "internal/websocket/frame.h"
#include "internal/websocket/handshake.h"

namespace ws = brisend::websocket;
using Bytes = std::vector<std::uint8_t>;

namespace {

// A masked client frame.
Bytes ClientFrame(std::uint8_t opcode, const std::string& payload, bool fin = true,
                  bool masked = true, std::array<std::uint8_t, 4> key = {1, 2, 3, 4}) {
  Bytes f;
  f.push_back(static_cast<std::uint8_t>((fin ? 0x80 : 0) | opcode));
  std::uint64_t n = payload.size();
  std::uint8_t m = masked ? 0x80 : 0;
  if (n <= 125) {
    f.push_back(static_cast<std::uint8_t>(m | n));
  } else if (n <= 0xFFFF) {
    f.push_back(m | 126);
    f.push_back(static_cast<std::uint8_t>(n >> 8));
    f.push_back(static_cast<std::uint8_t>(n));
  } else {
    f.push_back(m | 127);
    for (int i = 7; i >= 0; --i) f.push_back(static_cast<std::uint8_t>(n >> (8 * i)));
  }
  if (masked) f.insert(f.end(), key.begin(), key.end());
  for (std::size_t i = 0; i < payload.size(); ++i)
    f.push_back(static_cast<std::uint8_t>(payload[i] ^ (masked ? key[i % 4] : 0)));
  return f;
}

struct Recorder : ws::ControlSink {
  std::vector<std::string> pings;
  void OnPing(std::span<const std::uint8_t> p) override {
    pings.emplace_back(reinterpret_cast<const char*>(p.data()), p.size());
  }
};

struct Decoded {
  std::string data;
  std::vector<std::string> pings;
  bool ended = false;
  std::uint16_t close_status = 0;
};

// Feeds `in` in chunks of `chunk` bytes (0: all at once).
Decoded DecodeAll(Bytes in, std::size_t chunk = 0) {
  ws::Decoder d;
  Recorder rec;
  Decoded out;
  std::size_t pos = 0;
  while (pos < in.size()) {
    std::size_t n = chunk == 0 ? in.size() - pos : std::min(chunk, in.size() - pos);
    Bytes part(in.begin() + pos, in.begin() + pos + n);
    auto r = d.Decode(part, rec);
    EXPECT_LE(r.data, n);
    out.data.append(reinterpret_cast<const char*>(part.data()), r.data);
    if (r.close_status) out.close_status = r.close_status;
    out.ended = r.ended;
    pos += n;
  }
  out.pings = rec.pings;
  return out;
}

Bytes Cat(std::initializer_list<Bytes> parts) {
  Bytes b;
  for (auto& p : parts) b.insert(b.end(), p.begin(), p.end());
  return b;
}

}  // namespace

TEST(Frame, EncodeHeaderLengthForms) {
  struct Case {
    std::uint64_t n;
    std::size_t size;
    std::uint8_t second;
  } cases[] = {{0, 2, 0}, {125, 2, 125}, {126, 4, 126}, {65535, 4, 126}, {65536, 10, 127}};
  for (auto c : cases) {
    std::array<std::uint8_t, ws::kMaxHeaderSize> h;
    ASSERT_EQ(ws::EncodeHeader(ws::kBinary, c.n, h), c.size) << c.n;
    EXPECT_EQ(h[0], 0x82);
    EXPECT_EQ(h[1], c.second);
    ws::FrameHeader fh;
    ASSERT_TRUE(ws::ParseHeader(std::span<const std::uint8_t>(h.data(), c.size), fh));
    EXPECT_EQ(fh.length, c.n);
    EXPECT_EQ(fh.header_size, c.size);
    EXPECT_FALSE(fh.masked);
  }
  // 126 bytes use the 2-byte form, 65536 the 8-byte form with the length big-endian.
  std::array<std::uint8_t, ws::kMaxHeaderSize> h;
  ws::EncodeHeader(ws::kBinary, 65536, h);
  EXPECT_EQ((Bytes(h.begin() + 2, h.begin() + 10)), (Bytes{0, 0, 0, 0, 0, 1, 0, 0}));
  // The top bit of a 64-bit length is ignored.
  Bytes big = {0x82, 0xFF, 0x80, 0, 0, 0, 0, 0, 0, 5, 1, 2, 3, 4};
  ws::FrameHeader fh;
  ASSERT_TRUE(ws::ParseHeader(big, fh));
  EXPECT_EQ(fh.length, 5u);
  EXPECT_TRUE(fh.masked);
}

TEST(Frame, DecoderCases) {
  std::string p126(126, 'x'), p65536(65536, 'y'), p200(200, 'p');
  struct Case {
    const char* name;
    Bytes in;
    std::string data;
    std::vector<std::string> pings;
    bool ended;
    std::uint16_t close_status;
  } cases[] = {
      {"text abc", ClientFrame(ws::kText, "abc"), "abc", {}, false, 0},
      {"length 126", ClientFrame(ws::kBinary, p126), p126, {}, false, 0},
      {"length 65536", ClientFrame(ws::kBinary, p65536), p65536, {}, false, 0},
      {"fragments with a ping between",
       Cat({ClientFrame(ws::kBinary, "ab", false), ClientFrame(ws::kContinuation, "cd", false),
            ClientFrame(ws::kPing, "hi"), ClientFrame(ws::kContinuation, "ef")}),
       "abcdef",
       {"hi"},
       false,
       0},
      {"ping 200 bytes keeps 125",
       ClientFrame(ws::kPing, p200),
       "",
       {std::string(125, 'p')},
       false,
       0},
      {"pong skipped",
       Cat({ClientFrame(ws::kPong, "zz"), ClientFrame(ws::kText, "q")}),
       "q",
       {},
       false,
       0},
      {"zero-length frame changes nothing",
       Cat({ClientFrame(ws::kBinary, "a"), ClientFrame(ws::kBinary, ""),
            ClientFrame(ws::kBinary, "b")}),
       "ab",
       {},
       false,
       0},
      {"unknown opcodes are data",
       Cat({ClientFrame(3, "u"), ClientFrame(11, "v")}),
       "uv",
       {},
       false,
       0},
      {"rsv bits ignored",
       [] {
         auto f = ClientFrame(ws::kText, "r");
         f[0] |= 0x70;
         return f;
       }(),
       "r",
       {},
       false,
       0},
      {"close ends the stream, later bytes ignored",
       Cat({ClientFrame(ws::kText, "a"), ClientFrame(ws::kClose, "\x03\xe8"),
            ClientFrame(ws::kText, "b")}),
       "a",
       {},
       true,
       0},
      {"close in the middle of a message",
       Cat({ClientFrame(ws::kText, "a", false), ClientFrame(ws::kClose, "")}),
       "a",
       {},
       true,
       0},
      {"unmasked frame: 1002",
       Cat({ClientFrame(ws::kText, "a"), ClientFrame(ws::kText, "b", true, false)}),
       "a",
       {},
       true,
       ws::kCloseProtocolError},
      {"unmasked close: 1002",
       ClientFrame(ws::kClose, "", true, false),
       "",
       {},
       true,
       ws::kCloseProtocolError},
  };
  for (auto& c : cases) {
    for (std::size_t chunk : {0, 1, 2, 3, 7, 1024}) {
      auto d = DecodeAll(c.in, chunk);
      EXPECT_EQ(d.data, c.data) << c.name << " chunk " << chunk;
      EXPECT_EQ(d.pings, c.pings) << c.name << " chunk " << chunk;
      EXPECT_EQ(d.ended, c.ended) << c.name << " chunk " << chunk;
      EXPECT_EQ(d.close_status, c.close_status) << c.name << " chunk " << chunk;
    }
  }
}

TEST(Frame, MaskAcrossReadsUsesPayloadOffset) {
  // "abc" read two bytes at a time: each byte unmasked with its own key byte.
  auto f = ClientFrame(ws::kText, "abc", true, true, {0x11, 0x22, 0x33, 0x44});
  ws::Decoder d;
  Recorder rec;
  Bytes first(f.begin(), f.begin() + 8), second(f.begin() + 8, f.end());
  auto r1 = d.Decode(first, rec);
  ASSERT_EQ(r1.data, 2u);
  EXPECT_EQ(std::string(first.begin(), first.begin() + 2), "ab");
  auto r2 = d.Decode(second, rec);
  ASSERT_EQ(r2.data, 1u);
  EXPECT_EQ(second[0], 'c');
}

TEST(Handshake, Refusals) {
  ws::HandshakeRequest ok{
      "GET", "/", "example.com", "websocket", "Upgrade", "dGhlIHNhbXBsZSBub25jZQ==", "13", ""};
  struct Case {
    const char* name;
    std::function<void(ws::HandshakeRequest&)> edit;
    int status;
    std::string response;
  } cases[] = {
      {"no origin is fine", [](auto&) {}, 101, ""},
      {"post", [](auto& r) { r.method = "POST"; }, 405,
       "HTTP/1.1 405 Method Not Allowed\r\n\r\nbad method"},
      {"no upgrade", [](auto& r) { r.upgrade = ""; }, 400,
       "HTTP/1.1 400 Bad Request\r\n\r\nnot websocket protocol"},
      {"connection without upgrade", [](auto& r) { r.connection = "keep-alive"; }, 400,
       "HTTP/1.1 400 Bad Request\r\n\r\nnot websocket protocol"},
      {"mixed case upgrade",
       [](auto& r) {
         r.upgrade = "WebSocket";
         r.connection = "keep-alive, Upgrade";
       },
       101, ""},
      {"no key, any version",
       [](auto& r) {
         r.key = "";
         r.version = "8";
       },
       400, "HTTP/1.1 400 Bad Request\r\n\r\nmismatch challenge/response"},
      {"version 8", [](auto& r) { r.version = "8"; }, 400,
       "HTTP/1.1 400 Bad Request\r\nSec-WebSocket-Version: 13\r\n\r\nmissing or bad WebSocket "
       "Version"},
      {"two subprotocols", [](auto& r) { r.protocol = " a , b "; }, 400,
       "HTTP/1.1 400 Bad Request\r\n\r\n"},
  };
  for (auto& c : cases) {
    auto req = ok;
    c.edit(req);
    auto r = ws::Handshake(req);
    EXPECT_EQ(r.status, c.status) << c.name;
    if (!c.response.empty()) {
      EXPECT_EQ(r.response, c.response) << c.name;
    }
  }
}

TEST(Handshake, AcceptValueAndProtocolEcho) {
  // The example of RFC 6455 section 1.3.
  EXPECT_EQ(ws::AcceptValue("dGhlIHNhbXBsZSBub25jZQ=="), "s3pPLMBiTxaQ9kYGzzhZRbK+xOo=");
  ws::HandshakeRequest req{"GET",       "/chat?x=1", "h:81",
                           "websocket", "Upgrade",   "dGhlIHNhbXBsZSBub25jZQ==",
                           "13",        " chat "};
  auto r = ws::Handshake(req);
  ASSERT_EQ(r.status, 101);
  EXPECT_EQ(
      r.response,
      "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
      "Sec-WebSocket-Accept: s3pPLMBiTxaQ9kYGzzhZRbK+xOo=\r\nSec-WebSocket-Protocol: chat\r\n\r\n");
  EXPECT_EQ(r.location, "ws://h:81/chat?x=1");
  EXPECT_EQ(r.protocols, std::vector<std::string>{"chat"});
}
