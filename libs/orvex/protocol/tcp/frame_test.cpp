// Frame writer and reader: examples, the bad-frame table, and stream behaviour over real
// TCP sockets (end of stream between frames, short prefixes, back-to-back frames).
#include "libs/orvex/protocol/tcp/frame.h"

#include <gtest/gtest.h>

#include <boost/asio.hpp>

#include "libs/orvex/codec/proto/codec.h"
#include "libs/orvex/codec/proto/header.h"
#include "libs/orvex/protocol/tcp/protocol.h"
#include "libs/orvex/transport/socket/socket.h"
#include "testkit/rpcpeer/io_thread.h"

namespace asio = boost::asio;

namespace orvex::tcp {
namespace {

// Checks the frame writer, the whole-buffer decoder and the socket reader against hand-written
// bytes. Frame() makes well-formed input through AppendFrame, while B() spells out bytes for
// expected output and for broken input. DecodeStream sends one byte string over a loopback
// connection and lets Protocol::DecodeMessage read until it fails, so a test sees both the decoded
// frames and the error that ended the stream. The last two tests cover dialling and closing
// sockets and the pool of scratch buffers.
std::string B(std::initializer_list<int> v) {
  std::string s;
  for (int c : v) s.push_back(static_cast<char>(c));
  return s;
}

const Codec& C() {
  return proto::TheCodec();
}

std::string Frame(uint64_t seq, uint32_t type, std::string body) {
  Message m = std::move(*C().NewMessage());
  m->SetSeq(seq);
  m->SetType(type);
  m.Data = std::move(body);
  std::string out;
  EXPECT_FALSE(AppendFrame(C(), m, out));
  return out;
}

TEST(Frame, Encode) {
  // With no body T = 12 + 4 + 0 = 16 (0x10) and H = 4. The header bytes are two protobuf varint
  // fields: 0x28 is field 5 holding seq 1, 0x30 is field 6 holding type 9.
  EXPECT_EQ(Frame(1, 9, ""),
            B({0xAC, 0xDF, 0, 0, 0, 0, 0, 0x10, 0, 0, 0, 4, 0x28, 0x01, 0x30, 0x09}));
  std::string f = Frame(1, 9, "hello");  // header of 4 bytes, body of 5
  // Bytes 4 to 11 are the two lengths: T = 12 + 4 + 5 = 21, and H stays 4 because the body is not
  // counted in it.
  EXPECT_EQ(f.substr(4, 8), B({0, 0, 0, 21, 0, 0, 0, 4}));
  EXPECT_EQ(f.size(), 21u);
  // The frame goes after what the buffer holds.
  std::string buf = "xy";
  // A message with nothing set encodes to a header of zero bytes, so the smallest frame is the 12
  // fixed bytes alone.
  Message m = std::move(*C().NewMessage());
  ASSERT_FALSE(AppendFrame(C(), m, buf));
  EXPECT_EQ(buf, "xy" + B({0xAC, 0xDF, 0, 0, 0, 0, 0, 12, 0, 0, 0, 0}));
}

TEST(Frame, DecodeTable) {
  // Writes T and H exactly as given, whatever the size of rest, so the table can state lengths
  // that do not match the bytes. The casts to int are needed because B takes a list of int and
  // braces refuse narrowing.
  auto fixed = [](uint32_t t, uint32_t h, std::string rest = "") {
    return B({0xAC, 0xDF, 0, 0, int(t >> 24), int((t >> 16) & 255), int((t >> 8) & 255),
              int(t & 255), int(h >> 24), int((h >> 16) & 255), int((h >> 8) & 255),
              int(h & 255)}) +
           rest;
  };
  struct Case {
    const char* name;
    std::string in;
    DecodeState want;
    const char* err;
  };
  // T = 16777217, one more than the maximum, with only the 12 fixed bytes present. The decoder
  // must refuse it from the length alone and not answer NeedMore.
  std::string big = fixed(kMaxFrameLength + 1, 0);
  std::string reserved = Frame(1, 9, "");
  reserved[3] = 7;
  // The header check is 12 + H against T: H = 5 in a frame of 16 would need 17 bytes and fails, H
  // = 4 fits exactly. In the HTTP case 72 and 84 are the letters H and T. The undecodable header
  // starts with 0x02, which is field 0 with wire type 2. The half frame has T = 12 + 4 + 4 = 20
  // but is cut at 15 bytes.
  std::vector<Case> cases = {
      {"empty frame", fixed(12, 0), DecodeState::Frame, ""},
      {"reserved byte ignored", reserved, DecodeState::Frame, ""},
      {"total 0", fixed(0, 0), DecodeState::Error, "message length invalid"},
      {"total 4", fixed(4, 0), DecodeState::Error, "message length invalid"},
      {"total 5", fixed(5, 0), DecodeState::Error, "message length invalid"},
      {"total 8", fixed(8, 0), DecodeState::Error, "message length invalid"},
      {"total 11", fixed(11, 0), DecodeState::Error, "message length invalid"},
      {"total above maximum", big, DecodeState::Error, "message length invalid"},
      {"header longer than frame", fixed(16, 5, "abcd"), DecodeState::Error,
       "message length invalid"},
      {"header fills frame", fixed(16, 4, B({0x28, 0x01, 0x30, 0x09})), DecodeState::Frame, ""},
      {"type byte 1", B({0xAC, 0xDF, 1, 0}), DecodeState::Error, "protocol type invalid"},
      {"http peer", "HTTP/1.1 200 OK\r\n", DecodeState::Error, "protocol invalid, 4, 72, 84"},
      {"undecodable header", fixed(14, 2, B({0x02, 0x00})), DecodeState::Error,
       "proto: Header: illegal tag 0 (wire type 2)"},
      {"short", B({0xAC, 0xDF, 0}), DecodeState::NeedMore, ""},
      {"half frame", Frame(1, 9, "body").substr(0, 15), DecodeState::NeedMore, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Message m = std::move(*C().NewMessage());
    // A leftover body shows whether Data was touched: the accepted frames in the table carry no
    // body, so success must replace "old" with an empty string.
    m.Data = "old";
    std::size_t used = 0;
    utils::Error err;
    EXPECT_EQ(DecodeFrame(C(), c.in, m, used, err), c.want);
    EXPECT_EQ(err.Text(), c.err);
    if (c.want == DecodeState::Frame) {
      // Each accepted input holds exactly one frame, so everything must be consumed.
      EXPECT_EQ(used, c.in.size());
      EXPECT_EQ(m.Data, "");
    } else {
      EXPECT_EQ(m.Data, "old");  // a failed decode leaves the body alone
    }
  }
  // Type byte is refused before the total length is even present.
  Message m = std::move(*C().NewMessage());
  std::size_t used = 0;
  utils::Error err;
  // Only one of the four length bytes is there, yet the answer must be Error, not NeedMore.
  EXPECT_EQ(DecodeFrame(C(), B({0xAC, 0xDF, 1, 0, 0xFF}), m, used, err), DecodeState::Error);
}

// Serves `bytes` to one client, then closes; the client decodes frames until an error.
struct StreamResult {
  std::vector<std::pair<uint64_t, std::string>> frames;
  std::string end;
};

// Runs server and client on one executor and returns once the client has met an error. The server
// closes after its write, so the reading loop ends at end of stream at the latest.
StreamResult DecodeStream(const std::string& bytes) {
  testkit::IoThread io;
  return io.Run([&]() -> asio::awaitable<StreamResult> {
    auto ex = co_await asio::this_coro::executor;
    socket::ServerSocket ln(ex);
    // Port 0 lets the system pick a free port, which is why the address is put together only after
    // Listen.
    EXPECT_FALSE(ln.Listen("tcp", "127.0.0.1:0"));
    std::string addr = "127.0.0.1:" + std::to_string(ln.Port());
    asio::co_spawn(
        ex,
        [&ln, bytes]() -> asio::awaitable<void> {
          auto t = co_await ln.Accept();
          if (!t) co_return;
          (void)co_await t.value()->Write(std::span<const uint8_t>(
              reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size()));
          t.value()->Close();
          co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
        },
        asio::detached);
    socket::Socket s(ex);
    EXPECT_FALSE(co_await s.Dial("tcp", addr));
    // A Protocol of its own keeps the test away from the codec of the registered instance. Without
    // SetCodec each DecodeMessage would fail before reading.
    Protocol p;
    p.SetCodec(&C());
    StreamResult r;
    // Messages stay here until the stream has ended and are looked at only then, so a body that
    // shared storage with a later read would show up as wrong data.
    std::vector<std::unique_ptr<Message>> kept;
    for (;;) {
      auto m = C().NewMessage();
      auto err = co_await p.DecodeMessage(s, *m);
      if (err) {
        r.end = err.Text();
        break;
      }
      kept.push_back(std::move(m));
    }
    for (auto& m : kept) r.frames.emplace_back(m->header->GetSeq(), m->Data);
    s.Close();
    ln.Close();
    co_return r;
  });
}

TEST(Frame, StreamEnds) {
  struct Case {
    const char* name;
    std::string bytes;
    std::size_t frames;
    const char* end;
  };
  std::string two = Frame(1, 11, "first") + Frame(2, 11, "second");
  // What a close looks like depends on where it falls. No byte of a prefix gives a plain EOF, 2 of
  // its 4 bytes give the wrapped error, and a partial length or rest gives an unwrapped
  // "unexpected EOF". A cut at 14 of 20 bytes leaves 6 of the 12 bytes that follow the total
  // length.
  std::vector<Case> cases = {
      {"closed between frames", two, 2, "EOF"},
      {"closed inside the prefix", two + B({0xAC, 0xDF}), 2,
       "failed to read tcp message prefix: unexpected EOF"},
      {"closed after a prefix", B({0xAC, 0xDF, 0, 0}), 0, "EOF"},
      {"closed inside the length", B({0xAC, 0xDF, 0, 0, 0, 0}), 0, "unexpected EOF"},
      {"closed inside the rest", Frame(3, 11, "body").substr(0, 14), 0, "unexpected EOF"},
      {"wrong magic", "HTTP/1.1 200 OK\r\n", 0, "protocol invalid, 4, 72, 84"},
      {"impossible length after a frame",
       Frame(1, 11, "a") + B({0xAC, 0xDF, 0, 0, 0x7F, 0xFF, 0xFF, 0xFF}), 1,
       "message length invalid"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = DecodeStream(c.bytes);
    EXPECT_EQ(r.frames.size(), c.frames);
    EXPECT_EQ(r.end, c.end);
  }
  // The table only counts frames; this second run checks their contents and order.
  auto r = DecodeStream(two);
  ASSERT_EQ(r.frames.size(), 2u);
  EXPECT_EQ(r.frames[0],
            std::make_pair(uint64_t{1}, std::string("first")));  // still valid after the next read
  EXPECT_EQ(r.frames[1], std::make_pair(uint64_t{2}, std::string("second")));
}

TEST(Socket, DialFailureAndClose) {
  testkit::IoThread io;
  io.Run([&]() -> asio::awaitable<void> {
    auto ex = co_await asio::this_coro::executor;
    socket::ServerSocket ln(ex);
    EXPECT_FALSE(ln.Listen("tcp", "127.0.0.1:0"));
    std::string addr = "127.0.0.1:" + std::to_string(ln.Port());
    ln.Close();
    // One trip through the executor lets handlers that are already queued run before the dial.
    co_await asio::post(ex, asio::use_awaitable);
    socket::Socket s(ex);
    EXPECT_TRUE(co_await s.Dial("tcp", addr));  // nobody listens any more
    // Closing a socket whose dial failed must not report an error.
    EXPECT_FALSE(s.Close());
    socket::Socket bad(ex);
    EXPECT_TRUE(co_await bad.Dial("tcp", "no-port"));
    EXPECT_TRUE(co_await bad.Dial("udp", "127.0.0.1:1"));
  });
}

TEST(Pool, ScratchBuffers) {
  // The pool keeps at most 2 buffers and hands out buffers of 4 bytes.
  bytepool::RatedBytePool p(2, 4);
  EXPECT_EQ(p.Get().size(), 4u);
  std::vector<uint8_t> small;
  small.reserve(3);
  // A buffer with too little room for 4 bytes is not kept.
  p.Put(small);
  EXPECT_EQ(p.Kept(), 0u);
  std::vector<uint8_t> wide(16);
  p.Put(wide);
  EXPECT_EQ(p.Kept(), 1u);
  // The size handed out is 4 even after a buffer of 16 was put in.
  EXPECT_EQ(p.Get().size(), 4u);
  p.Put(std::vector<uint8_t>(4));
  p.Put(std::vector<uint8_t>(4));
  p.Put(std::vector<uint8_t>(4));
  EXPECT_EQ(p.Kept(), 2u);  // a full pool drops
}

}  // namespace
}  // namespace orvex::tcp
