// The HTTP server over real sockets: keep-alive and pipelining, limits and malformed input,
// 100-continue, take-over with the bytes already read, graceful shutdown, handler faults.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/resource.h>
#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

#include <functional>
#include <sstream>
#include <thread>

#include "internal/httpserver/mux.h"
#include "internal/httpserver/server.h"
#include "libs/asio_impl/event.h"

namespace hs = brisend::httpserver;
namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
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
// Compilers that lack __has_feature can still show AddressSanitizer through this predefined macro.
constexpr bool kSanitized = true;
#else
constexpr bool kSanitized = false;
#endif

namespace {

// Runs a real server on two threads over io_, while the test thread acts as the client with
// blocking sockets on cio_. Blocking calls need no running context, so cio_ is never run. The
// handlers are small probes: an echo, a fault, one that waits for the test, and one that takes the
// connection over.
class HttpServer : public ::testing::Test {
 protected:
  void SetUp() override {
    // The threads can start before there is anything to do because work_ keeps run() from
    // returning.
    for (int i = 0; i < 2; ++i) threads_.emplace_back([this] { io_.run(); });
    ASSERT_FALSE(
        mux_.Handle("/echo", [](hs::ResponseWriter& w, hs::Request& r) -> asio::awaitable<void> {
          w.Write("echo:" + r.body());
          co_return;
        }));
    ASSERT_FALSE(
        mux_.Handle("/throw", [](hs::ResponseWriter&, hs::Request&) -> asio::awaitable<void> {
          throw std::runtime_error("boom");
          // Not reached, but it makes the lambda a coroutine, so the exception comes out when the
          // server awaits the handler.
          co_return;
        }));
    ASSERT_FALSE(
        mux_.Handle("/wait", [this](hs::ResponseWriter& w, hs::Request&) -> asio::awaitable<void> {
          // Tells the test that the request is in progress. The handler then stays there until the
          // test, or TearDown, sets release_.
          entered_.Set();
          co_await release_.Wait();
          w.Write("released");
        }));
    ASSERT_FALSE(
        mux_.Handle("/take", [](hs::ResponseWriter& w, hs::Request&) -> asio::awaitable<void> {
          auto c = w.TakeOver();
          EXPECT_FALSE(w.TakeOver());  // only once
          // Shared ownership, because the handler returns after its first write while the spawned
          // echo still needs the socket.
          auto sock = std::make_shared<tcp::socket>(std::move(c->socket));
          std::string first = "taken:" + c->buffered;
          co_await asio::async_write(*sock, asio::buffer(first), asio::use_awaitable);
          // Echo one more chunk, later: the connection outlives the HTTP server's shutdown.
          asio::co_spawn(
              sock->get_executor(),
              [sock]() -> asio::awaitable<void> {
                char b[64];
                auto [ec, n] = co_await sock->async_read_some(asio::buffer(b),
                                                              asio::as_tuple(asio::use_awaitable));
                if (!ec)
                  co_await asio::async_write(*sock, asio::buffer(b, n),
                                             asio::as_tuple(asio::use_awaitable));
              },
              asio::detached);
        }));
    server_ = std::make_unique<hs::Server>(io_.get_executor(), mux_.AsHandler());
    // Port 0 takes a free port, so test runs do not collide; Connect asks the server for the
    // number.
    ASSERT_FALSE(server_->Listen("127.0.0.1:0"));
    asio::co_spawn(
        io_, [this]() -> asio::awaitable<void> { serve_result_ = co_await server_->Serve(); },
        asio::detached);
  }
  void TearDown() override {
    // The order matters. Releasing first lets a handler still in "/wait" finish, since Shutdown
    // would otherwise wait for it without end. The context is stopped after Shutdown, which needs
    // its threads to close the listener and drain the sessions, and the joins come last.
    release_.Set();
    server_->Shutdown();
    work_.reset();
    io_.stop();
    for (auto& t : threads_) t.join();
  }

  tcp::socket Connect() {
    tcp::socket s(cio_);
    s.connect({asio::ip::make_address("127.0.0.1"), server_->Port()});
    return s;
  }
  // Everything until the peer closes.
  static std::string ReadAll(tcp::socket& s) {
    std::string out;
    char b[4096];
    boost::system::error_code ec;
    // The end of the stream arrives as an error code, which ends the loop. A reset ends it the
    // same way, so the result is whatever came before the connection went down.
    while (!ec) {
      std::size_t n = s.read_some(asio::buffer(b), ec);
      out.append(b, n);
    }
    return out;
  }
  static http::response<http::string_body> ReadResponse(tcp::socket& s, beast::flat_buffer& buf,
                                                        bool head = false) {
    http::response_parser<http::string_body> p;
    // A HEAD response has a Content-Length but no body; without the skip the parser would wait for
    // bytes that do not come.
    p.skip(head);
    boost::system::error_code ec;
    // The read may take in part of the next response. Callers that expect several must therefore
    // pass the same buffer each time.
    http::read(s, buf, p, ec);
    EXPECT_FALSE(ec) << ec.message();
    return p.release();
  }

  // Declared before the server and the events so that it is destroyed after them; they are built
  // on its executor.
  asio::io_context io_;
  std::optional<asio::executor_work_guard<asio::io_context::executor_type>> work_{
      io_.get_executor()};
  std::vector<std::thread> threads_;
  asio::io_context cio_;
  hs::Mux mux_;
  std::unique_ptr<hs::Server> server_;
  asiox::Event entered_{io_.get_executor()};
  asiox::Event release_{io_.get_executor()};
  utils::Error serve_result_;
};

}  // namespace

// Four requests share one connection. The first two go out in a single write, so the second is
// already waiting, perhaps in the server's buffer, while the first is handled; the answers must
// come in request order.
TEST_F(HttpServer, KeepAliveAndPipelining) {
  auto s = Connect();
  std::string two =
      "POST /echo HTTP/1.1\r\nHost: x\r\nContent-Length: 3\r\n\r\nabc"
      "GET /echo HTTP/1.1\r\nHost: x\r\n\r\n";
  asio::write(s, asio::buffer(two));
  beast::flat_buffer buf;
  auto r1 = ReadResponse(s, buf);
  auto r2 = ReadResponse(s, buf);
  EXPECT_EQ(r1.body(), "echo:abc");
  EXPECT_EQ(r2.body(), "echo:");
  EXPECT_EQ(r1[http::field::content_type], "text/plain; charset=utf-8");
  // HEAD: the length of the body that GET would send, no body.
  asio::write(s, asio::buffer(std::string("HEAD /echo HTTP/1.1\r\nHost: x\r\n\r\n")));
  auto r3 = ReadResponse(s, buf, true);
  // "echo:" has five bytes, the body a GET would have brought.
  EXPECT_EQ(r3[http::field::content_length], "5");
  EXPECT_TRUE(r3.body().empty());
  // 404 on the same connection.
  asio::write(s, asio::buffer(std::string("GET /nothing HTTP/1.1\r\nHost: x\r\n\r\n")));
  auto r4 = ReadResponse(s, buf);
  EXPECT_EQ(r4.result_int(), 404u);
  EXPECT_EQ(r4.body(), "404 page not found\n");
}

TEST_F(HttpServer, BadInputEndsOnlyThatConnection) {
  std::string big_header =
      "GET /echo HTTP/1.1\r\nHost: x\r\nX-Big: " + std::string(70 * 1024, 'a') + "\r\n\r\n";
  // Announces 2 MiB but sends 4096 bytes, so the refusal has to come from the declared length and
  // not from counting what arrived.
  std::string big_body =
      "POST /echo HTTP/1.1\r\nHost: x\r\nContent-Length: " + std::to_string(2 * 1024 * 1024) +
      "\r\n\r\n" + std::string(4096, 'b');
  struct Case {
    std::string name, request, status_line;
  } cases[] = {
      {"header over 64 KiB", big_header, "HTTP/1.1 431 "},
      {"body over 1 MiB", big_body, "HTTP/1.1 413 "},
      {"garbage", "GARBAGE\r\n\r\n", "HTTP/1.1 400 "},
      {"bad version", "GET / HTTP/9\r\n\r\n", "HTTP/1.1 400 "},
      {"bad chunk", "POST /echo HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\nzz\r\n",
       "HTTP/1.1 400 "},
  };
  // Opened before the bad requests and used after them, to show that closing those connections
  // leaves others alone.
  auto survivor = Connect();
  for (auto& c : cases) {
    auto s = Connect();
    boost::system::error_code ec;
    // The error is ignored because the server may answer and close while the client is still
    // sending, as with the 70 KiB header.
    asio::write(s, asio::buffer(c.request), ec);
    auto got = ReadAll(s);  // the server answers and closes
    EXPECT_EQ(got.substr(0, c.status_line.size()), c.status_line)
        << c.name << ": " << got.substr(0, 80);
  }
  asio::write(survivor, asio::buffer(std::string("GET /echo HTTP/1.1\r\nHost: x\r\n\r\n")));
  beast::flat_buffer buf;
  EXPECT_EQ(ReadResponse(survivor, buf).body(), "echo:");
}

// The body is held back until the interim reply has arrived, so a server that waited for the body
// first would hang this test.
TEST_F(HttpServer, ExpectContinue) {
  auto s = Connect();
  asio::write(
      s,
      asio::buffer(std::string(
          "POST /echo HTTP/1.1\r\nHost: x\r\nExpect: 100-continue\r\nContent-Length: 2\r\n\r\n")));
  std::string got;
  char b[64];
  while (got.find("\r\n\r\n") == std::string::npos) got.append(b, s.read_some(asio::buffer(b)));
  // Compares everything received, so a final response sent too early would fail here.
  EXPECT_EQ(got, "HTTP/1.1 100 Continue\r\n\r\n");
  asio::write(s, asio::buffer(std::string("hi")));
  beast::flat_buffer buf;
  EXPECT_EQ(ReadResponse(s, buf).body(), "echo:hi");
}

TEST_F(HttpServer, HandlerFaultClosesThatConnection) {
  auto s = Connect();
  asio::write(s, asio::buffer(std::string("GET /throw HTTP/1.1\r\nHost: x\r\n\r\n")));
  // A handler that throws gets no error response: the client sees the connection close without a
  // byte.
  EXPECT_EQ(ReadAll(s), "");
  auto s2 = Connect();
  asio::write(s2, asio::buffer(std::string("GET /echo HTTP/1.1\r\nHost: x\r\n\r\n")));
  beast::flat_buffer buf;
  EXPECT_EQ(ReadResponse(s2, buf).body(), "echo:");
}

// Puts three connections in different states, taken over, idle and busy, and then shuts down. The
// idle one must close, the busy one must get its answer, and the taken one must go on working
// afterwards.
TEST_F(HttpServer, GracefulShutdownWaitsForRequestsNotTakenConnections) {
  // A taken-over connection, with bytes sent right behind the request head.
  auto taken = Connect();
  // EXTRA follows the head in the same write, so the server may read it along with the head; it
  // must reach the handler through TakenConn's buffered text. The expected reply is 6 + 5 = 11
  // bytes, the count the loop waits for.
  asio::write(taken, asio::buffer(std::string("GET /take HTTP/1.1\r\nHost: x\r\n\r\nEXTRA")));
  std::string got;
  char b[64];
  while (got.size() < 11) got.append(b, taken.read_some(asio::buffer(b)));
  EXPECT_EQ(got, "taken:EXTRA");

  // An idle keep-alive connection and a request in progress.
  auto idle = Connect();
  asio::write(idle, asio::buffer(std::string("GET /echo HTTP/1.1\r\nHost: x\r\n\r\n")));
  beast::flat_buffer ibuf;
  // Taking the whole response leaves the connection with nothing but a next request to wait for.
  ReadResponse(idle, ibuf);
  auto busy = Connect();
  asio::write(busy, asio::buffer(std::string("GET /wait HTTP/1.1\r\nHost: x\r\n\r\n")));
  // The event is awaited in a small context of its own, whose run() returns when the coroutine
  // ends. The join makes the test thread wait until "/wait" has been entered; without it the
  // shutdown could come before the request.
  std::thread([this] {
    // Wait until the handler runs (it never returns before release).
    asio::io_context w;
    asio::co_spawn(
        w, [this]() -> asio::awaitable<void> { co_await entered_.Wait(); }, asio::detached);
    w.run();
  }).join();

  std::atomic<bool> done{false};
  // Shutdown blocks its caller, so it gets a separate thread, which leaves the test free to look
  // at the state in between.
  std::thread stopper([&] {
    server_->Shutdown();
    done = true;
  });
  // This returns once the server has closed the socket, so it also proves that the shutdown has
  // begun before done is looked at.
  EXPECT_EQ(ReadAll(idle), "");  // idle connections are closed at once
  EXPECT_FALSE(done.load());     // the request in progress holds the shutdown
  release_.Set();
  beast::flat_buffer bbuf;
  auto r = ReadResponse(busy, bbuf);
  EXPECT_EQ(r.body(), "released");
  // The request came in with keep-alive; the response turns it down because the shutdown started
  // while the handler was running.
  EXPECT_FALSE(r.keep_alive());
  stopper.join();
  EXPECT_TRUE(done.load());
  // The listener is closed; the taken-over connection still works.
  boost::system::error_code ec;
  tcp::socket late(cio_);
  // Port() still gives the old number after the shutdown, which makes it possible to try the
  // closed listener.
  late.connect({asio::ip::make_address("127.0.0.1"), server_->Port()}, ec);
  EXPECT_TRUE(ec);
  asio::write(taken, asio::buffer(std::string("ping")));
  got.clear();
  while (got.size() < 4) got.append(b, taken.read_some(asio::buffer(b)));
  EXPECT_EQ(got, "ping");
}

// Lowers the descriptor limit of the whole process, server and clients together, so the clients'
// sockets have to exist beforehand and the old limit has to return before the answers are read.
TEST_F(HttpServer, AcceptSurvivesRunningOutOfDescriptors) {
  if (kSanitized) GTEST_SKIP() << "the sanitizers' own checks need descriptors";
  // Clients connect while the process has no descriptor left for the server to accept them;
  // once descriptors are free again the accept loop takes them all, since it backs off
  // instead of giving up.
  {
    // The accept loop runs (and has made its timer) before descriptors run out.
    auto warm = Connect();
    asio::write(warm, asio::buffer(std::string("GET /echo HTTP/1.1\r\nHost: x\r\n\r\n")));
    beast::flat_buffer buf;
    ASSERT_EQ(ReadResponse(warm, buf).body(), "echo:");
  }
  rlimit old{};
  ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &old), 0);
  std::vector<tcp::socket> clients;
  for (int i = 0; i < 4; ++i) {
    clients.emplace_back(cio_);
    // Opening makes the descriptor now; the later connect needs no new one.
    clients.back().open(tcp::v4());
  }
  // A new descriptor gets the lowest free number, and the limit is one above the highest number
  // allowed. If 0 to 19 are taken, the limit becomes 20 and an accept finds no number left.
  // Descriptors already open above it keep working.
  int lowest_free = 0;
  while (fcntl(lowest_free, F_GETFD) != -1) ++lowest_free;
  rlimit tight = old;
  tight.rlim_cur = static_cast<rlim_t>(lowest_free);  // no new descriptor can be made
  ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &tight), 0);
  for (auto& s : clients) {
    boost::system::error_code ec;
    // Succeeds although the server cannot accept: the kernel completes the handshake and keeps the
    // connection in the listen queue.
    s.connect({asio::ip::make_address("127.0.0.1"), server_->Port()}, ec);
    EXPECT_FALSE(ec) << ec.message();
  }
  // Let the server meet the shortage before descriptors come back.
  asio::write(clients[0], asio::buffer(std::string("GET /echo HTTP/1.1\r\nHost: x\r\n\r\n")));
  // Longer than the first backoff steps of 5, 10 and 20 ms, which gives the accept loop time to
  // fail and retry.
  std::this_thread::sleep_for(50ms);
  ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &old), 0);
  for (std::size_t i = 0; i < clients.size(); ++i) {
    // The first client sent its request during the shortage, so it is not sent again.
    if (i > 0)
      asio::write(clients[i], asio::buffer(std::string("GET /echo HTTP/1.1\r\nHost: x\r\n\r\n")));
    beast::flat_buffer buf;
    EXPECT_EQ(ReadResponse(clients[i], buf).body(), "echo:");
  }
}

// The server writes responses itself in one buffer: the bytes must be those Beast's own
// serializer writes, for every shape a handler can leave.
TEST(SerializeResponse, WritesWhatBeastWrites) {
  struct Case {
    const char* name;
    std::function<void(hs::Response&)> fill;
  } cases[] = {
      {"plain 200", [](hs::Response& r) { r.body() = "ok"; }},
      {"empty 204", [](hs::Response& r) { r.result(http::status::no_content); }},
      {"HTTP/1.0 keep-alive",
       [](hs::Response& r) {
         r.version(10);
         r.keep_alive(true);
         r.body() = "x";
       }},
      {"custom reason and fields",
       [](hs::Response& r) {
         r.result(299);
         r.reason("Odd Thing");
         r.set("X-A", "1");
         // insert adds a second field of the same name where set would replace the first; both
         // lines must come out, in order.
         r.insert("X-A", "2");
         r.set(http::field::content_type, "application/json");
         r.body() = "{\"a\":1}";
       }},
      {"unknown status", [](hs::Response& r) { r.result(599); }},
      {"binary body", [](hs::Response& r) { r.body() = std::string("\0\1\2\r\n", 5); }},
      {"HEAD length without body",
       [](hs::Response& r) { r.set(http::field::content_length, "12"); }},
  };
  for (auto& c : cases) {
    hs::Response res;
    res.version(11);
    res.result(http::status::ok);
    c.fill(res);
    // A case that sets its own length keeps it: prepare_payload would replace the 12 with the size
    // of the empty body and lose the HEAD shape that Finish produces.
    if (res.find(http::field::content_length) == res.end()) res.prepare_payload();
    std::ostringstream beast_bytes;
    // Streaming a message runs Beast's own serializer, which gives the reference bytes.
    beast_bytes << res;
    std::string ours;
    // ours starts empty for each case; a false result would mean the response was taken for
    // chunked.
    ASSERT_TRUE(hs::SerializeResponse(res, ours)) << c.name;
    EXPECT_EQ(ours, beast_bytes.str()) << c.name;
  }
  hs::Response chunked;
  chunked.chunked(true);
  std::string out;
  EXPECT_FALSE(hs::SerializeResponse(chunked, out)) << "chunked is left to Beast";
}
