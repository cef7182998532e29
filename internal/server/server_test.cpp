// Client front end over real sockets: heartbeats on TCP and WebSocket (Beast's client and
// python3-websockets as independent peers), base64 input, read time-out, Stop, address rules.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/resource.h>
#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>
#include <cstdio>
#include <fstream>
#include <thread>

#include "internal/pkg/log/log.h"
#include "internal/server/server.h"

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace srv = brisend::server;
namespace hs = brisend::httpserver;
using tcp = asio::ip::tcp;
using namespace std::chrono_literals;

// UBSan's type checks open files; with no descriptor left they report false faults.
#if defined(__has_feature)
#if __has_feature(address_sanitizer)
constexpr bool kSanitized = true;
#else
constexpr bool kSanitized = false;
#endif
#elif defined(__SANITIZE_ADDRESS__)
constexpr bool kSanitized = true;
#else
constexpr bool kSanitized = false;
#endif

namespace {

std::vector<std::uint8_t> Heartbeat(std::vector<std::uint8_t> body) {
  pactline::Message m(pactline::MsgIDKeepAlive);
  m.SetBody(std::move(body));
  auto enc = m.Encode();
  EXPECT_TRUE(enc.ok());
  return enc.ok() ? enc.value() : std::vector<std::uint8_t>{};
}

// Reads from a stream until one message decodes; nothing on end of input.
template <class ReadFn>
std::optional<pactline::Message> ReadMessage(ReadFn read) {
  pactline::DecodeState st;
  std::vector<std::uint8_t> in;
  for (;;) {
    auto r = pactline::Decode(st, in);
    if (r.err) return std::nullopt;
    if (r.consumed) in.erase(in.begin(), in.begin() + static_cast<long>(r.consumed));
    if (r.msg) return r.msg;
    if (r.consumed) continue;
    std::uint8_t buf[4096];
    std::size_t n = read(buf, sizeof buf);
    if (n == 0) return std::nullopt;
    in.insert(in.end(), buf, buf + n);
  }
}

std::string Hex(const std::vector<std::uint8_t>& b) {
  static const char* d = "0123456789abcdef";
  std::string s;
  for (auto c : b) {
    s.push_back(d[c >> 4]);
    s.push_back(d[c & 15]);
  }
  return s;
}

std::string RunPython(const std::string& script, const std::string& args) {
  std::string path = ::testing::TempDir() + "/ws_client_" + std::to_string(::getpid()) + "_" +
                     std::to_string(reinterpret_cast<std::uintptr_t>(&script)) + ".py";
  std::ofstream(path) << script;
  std::string cmd = "/usr/bin/python3 " + path + " " + args + " 2>&1";
  std::string out;
  if (FILE* p = ::popen(cmd.c_str(), "r")) {
    char buf[512];
    while (std::fgets(buf, sizeof buf, p)) out += buf;
    ::pclose(p);
  }
  std::remove(path.c_str());
  while (!out.empty() && (out.back() == '\n' || out.back() == '\r')) out.pop_back();
  return out;
}

// Connects, sends the frames given as hex (binary, or text for base64 input), prints the hex
// of every message received until `count` came, or "closed".
const char* kPyClient = R"(
import asyncio, sys, websockets
async def main():
    uri, hdrs, count = sys.argv[1], sys.argv[2], int(sys.argv[3])
    headers = dict(h.split('=', 1) for h in hdrs.split(';') if h)
    async with websockets.connect(uri, extra_headers=headers, compression=None) as ws:
        for f in sys.argv[4:]:
            if f.startswith('t:'):
                await ws.send(f[2:])
            else:
                await ws.send(bytes.fromhex(f))
        out = []
        try:
            for _ in range(count):
                m = await asyncio.wait_for(ws.recv(), 20)
                out.append(m.hex() if isinstance(m, bytes) else 'text:' + m)
        except websockets.ConnectionClosed:
            out.append('closed')
        pong = await ws.ping(b'abc')
        await asyncio.wait_for(pong, 20)
        out.append('pong')
        print(' '.join(out))
asyncio.run(main())
)";

class Front : public ::testing::Test {
 protected:
  void TearDown() override {
    if (fe_) fe_->Stop();
    work_.reset();
    io_.stop();
    for (auto& t : threads_) t.join();
  }
  void StartFront(std::chrono::seconds timeout = 0s) {
    for (int i = 0; i < 2; ++i) threads_.emplace_back([this] { io_.run(); });
    srv::Options o;
    o.tcp_address = "127.0.0.1:0";
    o.ws_address = "127.0.0.1:0";
    o.read_timeout = timeout;
    o.mux = &mux_;
    o.on_ws_fatal = [](const utils::Error&) {};
    fe_ = std::make_unique<srv::FrontEnd>(io_.get_executor(), o);
    ASSERT_FALSE(fe_->Start());
    ASSERT_TRUE(fe_->WaitWSListening(20s));
    ASSERT_NE(fe_->WSPort(), 0);
  }
  std::optional<pactline::Message> TcpRoundTrip(tcp::socket& s, std::vector<std::uint8_t> bytes) {
    asio::write(s, asio::buffer(bytes));
    return ReadMessage([&](std::uint8_t* b, std::size_t n) {
      boost::system::error_code ec;
      return s.read_some(asio::buffer(b, n), ec);
    });
  }

  asio::io_context io_;
  std::optional<asio::executor_work_guard<asio::io_context::executor_type>> work_{
      io_.get_executor()};
  std::vector<std::thread> threads_;
  hs::Mux mux_;
  std::unique_ptr<srv::FrontEnd> fe_;
};

}  // namespace

TEST_F(Front, TcpHeartbeatBodies) {
  StartFront();
  asio::io_context cio;
  tcp::socket s(cio);
  s.connect({asio::ip::make_address("127.0.0.1"), fe_->TCPPort()});
  struct Case {
    std::vector<std::uint8_t> body, want;
  } cases[] = {
      {{1, 2, 3, 4, 5, 6, 7, 8}, {1, 2, 3, 4}}, {{9, 9}, {0, 0, 0, 0}}, {{}, {0, 0, 0, 0}}};
  for (auto& c : cases) {
    auto m = TcpRoundTrip(s, Heartbeat(c.body));
    ASSERT_TRUE(m);
    EXPECT_EQ(m->GetHeader().MessageID, pactline::MsgIDKeepAlive);
    EXPECT_EQ(m->GetBody(), c.want);
  }
}

TEST_F(Front, StopTwiceKeepsOpenClients) {
  StartFront();
  asio::io_context cio;
  tcp::socket s(cio);
  s.connect({asio::ip::make_address("127.0.0.1"), fe_->TCPPort()});
  ASSERT_TRUE(TcpRoundTrip(s, Heartbeat({1, 2, 3, 4})));
  fe_->Stop();
  fe_->Stop();  // does nothing
  // The connected client is still served; new ones are refused.
  auto m = TcpRoundTrip(s, Heartbeat({5, 6, 7, 8}));
  ASSERT_TRUE(m);
  EXPECT_EQ(m->GetBody(), (std::vector<std::uint8_t>{5, 6, 7, 8}));
  tcp::socket s2(cio);
  boost::system::error_code ec;
  s2.connect({asio::ip::make_address("127.0.0.1"), fe_->TCPPort()}, ec);
  EXPECT_TRUE(ec);
}

TEST_F(Front, ReadTimeOutClosesSilentClient) {
  StartFront(1s);
  asio::io_context cio;
  tcp::socket s(cio);
  s.connect({asio::ip::make_address("127.0.0.1"), fe_->TCPPort()});
  char b[16];
  boost::system::error_code ec;
  std::size_t n = s.read_some(asio::buffer(b), ec);  // returns when the server closes
  EXPECT_EQ(n, 0u);
  EXPECT_TRUE(ec);
}

TEST_F(Front, WebSocketHeartbeatWithBeastClient) {
  StartFront();
  asio::io_context cio;
  beast::websocket::stream<tcp::socket> ws(cio);
  ws.next_layer().connect({asio::ip::make_address("127.0.0.1"), fe_->WSPort()});
  ws.handshake("127.0.0.1", "/");
  ws.binary(true);
  // One heartbeat split over two fragments, then a ping (answered by a pong on the way).
  auto hb = Heartbeat({1, 2, 3, 4, 5, 6, 7, 8});
  std::size_t half = hb.size() / 2;
  ws.write_some(false, asio::buffer(hb.data(), half));
  ws.ping("p");
  ws.write_some(true, asio::buffer(hb.data() + half, hb.size() - half));
  beast::flat_buffer buf;
  auto m = ReadMessage([&](std::uint8_t* b, std::size_t n) -> std::size_t {
    if (buf.size() == 0) {
      boost::system::error_code ec;
      ws.read(buf, ec);
      if (ec) return 0;
      EXPECT_TRUE(ws.got_binary());
    }
    std::size_t k = asio::buffer_copy(asio::buffer(b, n), buf.data());
    buf.consume(k);
    return k;
  });
  ASSERT_TRUE(m);
  EXPECT_EQ(m->GetBody(), (std::vector<std::uint8_t>{1, 2, 3, 4}));
  // close() returns once the server's close frame came back.
  boost::system::error_code ec;
  ws.close(beast::websocket::close_code::normal, ec);
  EXPECT_FALSE(ec) << ec.message();
}

TEST_F(Front, WebSocketHeartbeatWithPythonClient) {
  StartFront();
  std::string uri = "ws://127.0.0.1:" + std::to_string(fe_->WSPort()) + "/";
  auto hb = Heartbeat({1, 2, 3, 4, 5, 6, 7, 8});
  auto reply = Heartbeat({1, 2, 3, 4});
  // The reply's header differs only where the encoder fills in a random mask, so compare the
  // decoded message instead of bytes: decode the printed hex.
  std::string out = RunPython(kPyClient, uri + " 'X-Real_ip=10.1.2.3, 10.9.9.9' 1 " + Hex(hb));
  ASSERT_GE(out.size(), 5u) << out;
  ASSERT_EQ(out.substr(out.size() - 4), "pong") << out;
  std::string hex = out.substr(0, out.find(' '));
  std::vector<std::uint8_t> bytes;
  for (std::size_t i = 0; i + 1 < hex.size(); i += 2)
    bytes.push_back(static_cast<std::uint8_t>(std::stoi(hex.substr(i, 2), nullptr, 16)));
  std::size_t pos = 0;
  auto m = ReadMessage([&](std::uint8_t* b, std::size_t n) {
    std::size_t k = std::min(n, bytes.size() - pos);
    std::copy_n(bytes.begin() + static_cast<long>(pos), k, b);
    pos += k;
    return k;
  });
  ASSERT_TRUE(m) << out;
  EXPECT_EQ(m->GetHeader().MessageID, pactline::MsgIDKeepAlive);
  EXPECT_EQ(m->GetBody(), (std::vector<std::uint8_t>{1, 2, 3, 4}));
}

TEST_F(Front, WebSocketBase64InputWithDatatype2) {
  StartFront();
  std::string uri = "ws://127.0.0.1:" + std::to_string(fe_->WSPort()) + "/";
  auto hb = Heartbeat({7, 7, 7, 7});
  // base64 of the encoded heartbeat, sent as one frame.
  static const char* tbl = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string b64;
  for (std::size_t i = 0; i < hb.size(); i += 3) {
    std::uint32_t v = hb[i] << 16 | (i + 1 < hb.size() ? hb[i + 1] << 8 : 0) |
                      (i + 2 < hb.size() ? hb[i + 2] : 0);
    b64 += tbl[(v >> 18) & 63];
    b64 += tbl[(v >> 12) & 63];
    b64 += i + 1 < hb.size() ? tbl[(v >> 6) & 63] : '=';
    b64 += i + 2 < hb.size() ? tbl[v & 63] : '=';
  }
  std::string out = RunPython(kPyClient, uri + " datatype=2 1 t:" + b64);
  ASSERT_GE(out.size(), 5u) << out;
  EXPECT_EQ(out.substr(out.size() - 4), "pong") << out;
  EXPECT_NE(out.substr(0, 6), "closed") << out;
}

TEST_F(Front, WebSocketUnmaskedFrameGets1002) {
  StartFront();
  asio::io_context cio;
  tcp::socket s(cio);
  s.connect({asio::ip::make_address("127.0.0.1"), fe_->WSPort()});
  std::string req =
      "GET / HTTP/1.1\r\nHost: x\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
      "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n\r\n";
  // The unmasked frame follows the head in the same write: it reaches the server together
  // with the request and must be handed on with the connection.
  req += std::string("\x82\x01\x00", 3);
  asio::write(s, asio::buffer(req));
  std::string got;
  boost::system::error_code ec;
  char b[512];
  for (;;) {
    std::size_t n = s.read_some(asio::buffer(b), ec);
    got.append(b, n);
    if (ec) break;
  }
  auto end = got.find("\r\n\r\n");
  ASSERT_NE(end, std::string::npos) << got;
  EXPECT_EQ(got.substr(0, 12), "HTTP/1.1 101");
  EXPECT_EQ(got.substr(end + 4), std::string("\x88\x02\x03\xea", 4));  // close 1002, once
}

TEST(FrontRules, ClientAddressAndDatatype) {
  struct Case {
    std::vector<std::pair<std::string, std::string>> headers;
    std::string peer, addr;
  } cases[] = {
      {{{"X-Real_ip", "10.1.2.3, 10.9.9.9"}, {"X-Forwarded-For", "10.7.7.7"}},
       "1.1.1.1:5",
       "10.1.2.3"},
      {{{"X-Real-IP", "10.1.2.3"}}, "1.1.1.1:5", "1.1.1.1"},
      {{{"x-forwarded-for", "10.7.7.7,10.8.8.8"}}, "1.1.1.1:5", "10.7.7.7"},
      {{}, "", "0.0.0.0"},
      {{}, "[::1]:80", "::1"},
  };
  for (auto& c : cases) {
    hs::Request r;
    for (auto& [k, v] : c.headers) r.insert(k, v);
    EXPECT_EQ(srv::ClientAddress(r, c.peer), c.addr);
  }
  struct D {
    const char* v;
    std::uint8_t want;
  } dts[] = {{"2", 2}, {"abc", 0}, {"", 0}, {"258", 2}, {"2x", 0}};
  for (auto& d : dts) {
    hs::Request r;
    r.insert("datatype", d.v);
    EXPECT_EQ(srv::DataType(r), d.want) << d.v;
  }
  EXPECT_TRUE(srv::IsK8SCheckHealthIPv4("100.64.0.1"));
  EXPECT_TRUE(srv::IsK8SCheckHealthIPv4("100.127.255.254"));
  EXPECT_FALSE(srv::IsK8SCheckHealthIPv4("100.64.0.0"));
  EXPECT_FALSE(srv::IsK8SCheckHealthIPv4("100.128.0.1"));
  hs::Request r;
  r.insert("Cookie", "sid=secret");
  r.insert("Authorization", "Bearer t");
  r.insert("X-Token", "abc");
  r.insert("Host", "h");
  auto text = srv::HeadersForLog(r);
  EXPECT_EQ(text.find("secret"), std::string::npos) << text;
  EXPECT_EQ(text.find("Bearer"), std::string::npos) << text;
  EXPECT_EQ(text.find("abc"), std::string::npos) << text;
  EXPECT_NE(text.find("\"Host\":[\"h\"]"), std::string::npos) << text;
}

TEST_F(Front, WebSocketHandshakeRefusalsOverTheWire) {
  StartFront();
  const std::string key = "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n";
  const std::string up = "Upgrade: websocket\r\nConnection: Upgrade\r\n";
  struct Case {
    std::string request, reply;
  } cases[] = {
      {"POST / HTTP/1.1\r\nHost: x\r\n" + up + key +
           "Sec-WebSocket-Version: 13\r\nContent-Length: 0\r\n\r\n",
       "HTTP/1.1 405 Method Not Allowed\r\n\r\nbad method"},
      {"GET / HTTP/1.1\r\nHost: x\r\n" + key + "Sec-WebSocket-Version: 13\r\n\r\n",
       "HTTP/1.1 400 Bad Request\r\n\r\nnot websocket protocol"},
      {"GET / HTTP/1.1\r\nHost: x\r\n" + up + "Sec-WebSocket-Version: 8\r\n\r\n",
       "HTTP/1.1 400 Bad Request\r\n\r\nmismatch challenge/response"},
      {"GET / HTTP/1.1\r\nHost: x\r\n" + up + key + "Sec-WebSocket-Version: 8\r\n\r\n",
       "HTTP/1.1 400 Bad Request\r\nSec-WebSocket-Version: 13\r\n\r\nmissing or bad WebSocket "
       "Version"},
      {"GET / HTTP/1.1\r\nHost: x\r\n" + up + key +
           "Sec-WebSocket-Version: 13\r\nSec-WebSocket-Protocol: a, b\r\n\r\n",
       "HTTP/1.1 400 Bad Request\r\n\r\n"},
  };
  asio::io_context cio;
  for (auto& c : cases) {
    tcp::socket s(cio);
    s.connect({asio::ip::make_address("127.0.0.1"), fe_->WSPort()});
    asio::write(s, asio::buffer(c.request));
    std::string got;
    char b[512];
    boost::system::error_code ec;
    while (!ec) got.append(b, s.read_some(asio::buffer(b), ec));
    EXPECT_EQ(got, c.reply);  // written as is, then closed
  }
}

TEST_F(Front, TcpAcceptBacksOffWhenDescriptorsRunOut) {
  if (kSanitized) GTEST_SKIP() << "the sanitizers' own checks need descriptors";
  StartFront();
  asio::io_context cio;
  {
    // The accept loop runs (and has made its timer) before descriptors run out.
    tcp::socket warm(cio);
    warm.connect({asio::ip::make_address("127.0.0.1"), fe_->TCPPort()});
    ASSERT_TRUE(TcpRoundTrip(warm, Heartbeat({1, 2, 3, 4})));
  }
  rlimit old{};
  ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &old), 0);
  std::vector<tcp::socket> clients;
  for (int i = 0; i < 3; ++i) {
    clients.emplace_back(cio);
    clients.back().open(tcp::v4());
  }
  int lowest_free = 0;
  while (fcntl(lowest_free, F_GETFD) != -1) ++lowest_free;
  rlimit tight = old;
  tight.rlim_cur = static_cast<rlim_t>(lowest_free);  // no new descriptor can be made
  ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &tight), 0);
  for (auto& s : clients) {
    boost::system::error_code ec;
    s.connect({asio::ip::make_address("127.0.0.1"), fe_->TCPPort()}, ec);
    EXPECT_FALSE(ec) << ec.message();
  }
  std::this_thread::sleep_for(50ms);  // lets the accept loop meet the shortage
  ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &old), 0);
  for (auto& s : clients) {
    auto m = TcpRoundTrip(s, Heartbeat({1, 2, 3, 4}));
    ASSERT_TRUE(m);
    EXPECT_EQ(m->GetBody(), (std::vector<std::uint8_t>{1, 2, 3, 4}));
  }
}

TEST_F(Front, WebSocketAddressHeaderAndQuietHealthChecks) {
  brisend::log::Capture cap;
  brisend::log::SetLevel("debug");
  StartFront();
  std::string uri = "ws://127.0.0.1:" + std::to_string(fe_->WSPort()) + "/";
  // A health check (its close is not logged), then a client behind a proxy (logged with the
  // address from X-Real_ip). Each python client finishes the close handshake, and the
  // server's close frame follows its OnClose, so the first close is handled before the second.
  EXPECT_NE(RunPython(kPyClient, uri + " X-Real_ip=100.64.0.5 0").find("pong"), std::string::npos);
  EXPECT_NE(RunPython(kPyClient, uri + " 'X-Real_ip=10.1.2.3, 10.9.9.9;X-Forwarded-For=10.7.7.7' 0")
                .find("pong"),
            std::string::npos);
  std::string text;
  for (int i = 0; i < 2000; ++i) {  // waits for the second close line (not a timing check)
    text = cap.Text();
    if (text.find("\"remote\":\"10.1.2.3\"") != std::string::npos) break;
    std::this_thread::sleep_for(10ms);
  }
  EXPECT_NE(text.find("on closed"), std::string::npos) << text;
  EXPECT_NE(text.find("\"remote\":\"10.1.2.3\""), std::string::npos) << text;
  EXPECT_EQ(text.find("\"remote\":\"100.64.0.5\""), std::string::npos) << text;
  EXPECT_EQ(text.find("dGhlIHNhbXBsZSBub25jZQ"), std::string::npos);  // keys are never logged
}

TEST_F(Front, WebSocketReadTimeOutClosesWithStatus1000) {
  StartFront(1s);
  asio::io_context cio;
  tcp::socket s(cio);
  s.connect({asio::ip::make_address("127.0.0.1"), fe_->WSPort()});
  std::string req =
      "GET / HTTP/1.1\r\nHost: x\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
      "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n\r\n";
  asio::write(s, asio::buffer(req));
  std::string got;
  boost::system::error_code ec;
  char b[512];
  while (!ec) got.append(b, s.read_some(asio::buffer(b), ec));  // silent until the server closes
  auto end = got.find("\r\n\r\n");
  ASSERT_NE(end, std::string::npos) << got;
  EXPECT_EQ(got.substr(end + 4), std::string("\x88\x02\x03\xe8", 4));
}
