// Outbound HTTP on the event loop: many calls in flight on one thread, the fast client's
// gate, cancellation and process stop, and broken peers (through testkit/faultproxy), each
// failing only its own call within its deadline.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fstream>
#include <optional>
#include <thread>

#include "internal/pkg/httpclient/multi.h"
#include "internal/pkg/utils/http.h"
#include "testkit/faultproxy/faultproxy.h"
#include "testkit/httpstub/httpstub.h"

namespace asio = boost::asio;
namespace bu = brisend::utils;
namespace hc = brisend::httpclient;
using hc::Context;
using testkit::Fault;
using testkit::StubReply;
using namespace std::chrono_literals;
using namespace boost::asio::experimental::awaitable_operators;

namespace {

const bu::StrMap kNone;

int ThreadCount() {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind("Threads:", 0) == 0) return std::stoi(line.substr(8));
  }
  return -1;
}

// Waits (polling, up to limit) until pred holds.
template <class P>
bool Eventually(P pred, std::chrono::milliseconds limit = 10s) {
  auto end = std::chrono::steady_clock::now() + limit;
  while (!pred()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(5ms);
  }
  return true;
}

// A raw peer on loopback, one connection at a time: kEndless answers with an endless
// chunked body; kSilent reads the request, never answers, and counts the connections its
// client closed.
class RawServer {
 public:
  enum Mode { kEndless, kSilent };
  explicit RawServer(Mode m) : mode_(m) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    EXPECT_EQ(::listen(fd_, 16), 0);
    socklen_t len = sizeof a;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    thread_ = std::thread([this] { Serve(); });
  }
  ~RawServer() {
    stop_ = true;
    ::shutdown(fd_, SHUT_RDWR);
    int c = conn_.exchange(-1);
    if (c >= 0) ::shutdown(c, SHUT_RDWR);
    thread_.join();
    ::close(fd_);
  }
  std::string URL(const char* path) const {
    return "http://127.0.0.1:" + std::to_string(port_) + path;
  }
  int Accepted() const { return accepted_; }
  int ClosedByClient() const { return closed_; }

 private:
  void Serve() {
    while (!stop_) {
      int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (c < 0) return;
      ++accepted_;
      conn_ = c;
      char buf[4096];
      if (mode_ == kSilent) {
        ssize_t n;
        while ((n = ::recv(c, buf, sizeof buf, 0)) > 0) {
        }
        if (n == 0 && !stop_) ++closed_;
      } else {
        (void)::recv(c, buf, sizeof buf, 0);
        std::string head = "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n";
        std::string chunk = "1000\r\n" + std::string(4096, 'x') + "\r\n";
        bool ok = ::send(c, head.data(), head.size(), MSG_NOSIGNAL) > 0;
        while (ok && !stop_) ok = ::send(c, chunk.data(), chunk.size(), MSG_NOSIGNAL) > 0;
      }
      conn_ = -1;
      ::close(c);
    }
  }
  Mode mode_;
  int fd_ = -1;
  uint16_t port_ = 0;
  std::atomic<bool> stop_{false};
  std::atomic<int> conn_{-1};
  std::atomic<int> accepted_{0};
  std::atomic<int> closed_{0};
  std::thread thread_;
};

struct LoopTest : testing::Test {
  void SetUp() override { hc::SetCAFile(testkit::TestCA::File()); }
  testkit::HttpStub stub;
};

}  // namespace

// 1 000 calls to a server that answers after 200 ms, all in flight at once on one thread:
// no thread is added, and nothing is left in the driver afterwards.
TEST_F(LoopTest, ThousandCallsOnOneThread) {
  constexpr int kCalls = 1000;
  stub.Set("/slow", StubReply{200, {}, "ok", 200ms});
  asio::io_context io(1);
  int ok = 0;
  int threads_during = -1;
  int threads_before = ThreadCount();
  for (int i = 0; i < kCalls; ++i) {
    asio::co_spawn(
        io,
        [&]() -> asio::awaitable<void> {
          std::string url = stub.URL("/slow");
          auto r = co_await bu::Get(Context::WithTimeout(20s), url, kNone, kNone, false);
          if (r && *r == "ok") ++ok;
        },
        asio::detached);
  }
  // Once every request reached the server, all are in flight: count the threads then.
  std::thread watcher([&] {
    if (stub.WaitForRequests(kCalls, 30s)) {
      threads_during = ThreadCount();
    }
  });
  io.run();
  watcher.join();
  EXPECT_EQ(ok, kCalls);
  EXPECT_EQ(threads_during, threads_before + 1);  // the watcher thread only
  EXPECT_EQ(hc::detail::Counts(io).transfers, 0u);
}

// On a context run by several threads, each call resumes its caller on the caller's own
// strand, whichever thread ran libcurl.
TEST_F(LoopTest, CallsResumeOnTheCallersStrand) {
  stub.Set("/ok", StubReply{200, {}, "ok", 20ms});
  asio::io_context io(4);
  std::atomic<int> on_strand{0};
  std::atomic<int> ok{0};
  constexpr int kCalls = 200;
  for (int i = 0; i < kCalls; ++i) {
    auto strand = asio::make_strand(io);
    asio::co_spawn(
        strand,
        [&, strand]() -> asio::awaitable<void> {
          std::string url = stub.URL("/ok");
          auto r = co_await bu::Get(Context::WithTimeout(20s), url, kNone, kNone, false);
          if (strand.running_in_this_thread()) ++on_strand;
          if (r) ++ok;
        },
        asio::detached);
  }
  std::vector<std::thread> threads;
  for (int i = 0; i < 4; ++i) threads.emplace_back([&] { io.run(); });
  for (auto& t : threads) t.join();
  EXPECT_EQ(ok.load(), kCalls);
  EXPECT_EQ(on_strand.load(), kCalls);
}

// With all 1 024 tokens of the fast client held by requests that never get an answer, the
// next FastGet waits without sending; it goes out when a token comes back, and its wait
// does not count against its own 4 seconds.
TEST_F(LoopTest, FastGetBeyondTheGateWaitsForAToken) {
  constexpr size_t kTokens = hc::defaultRequestConcurrency;
  stub.Set("/hang", StubReply{200, {}, "", {}, true});
  stub.Set("/late", StubReply{200, {}, "late ok", 2500ms});
  asio::io_context io(1);
  auto guard = asio::make_work_guard(io);
  std::thread runner([&] { io.run(); });
  std::atomic<int> timeouts{0};
  for (size_t i = 0; i < kTokens; ++i) {
    asio::co_spawn(
        io,
        [&]() -> asio::awaitable<void> {
          std::string url = stub.URL("/hang");
          auto r = co_await bu::FastGet(url, kNone, kNone);
          if (!r && r.error().Text().find("timeout") != std::string::npos) ++timeouts;
        },
        asio::detached);
  }
  ASSERT_TRUE(stub.WaitForRequests(kTokens, 30s));
  std::atomic<bool> done{false};
  std::string last;
  auto started = std::chrono::steady_clock::now();
  std::chrono::steady_clock::duration took{};
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        std::string url = stub.URL("/late");
        auto r = co_await bu::FastGet(url, kNone, kNone);
        took = std::chrono::steady_clock::now() - started;
        last = r ? (*r)->body : r.error().Text();
        if (r) hc::PutResponse(std::move(*r));
        done = true;
      },
      asio::detached);
  // No token is free until the held requests time out, so it cannot have been sent.
  EXPECT_EQ(stub.Count("/late"), 0u);
  EXPECT_EQ(hc::DefaultClient().gate().Free(), 0u);
  ASSERT_TRUE(Eventually([&] { return done.load(); }, 30s));
  guard.reset();
  runner.join();
  EXPECT_EQ(last, "late ok");
  EXPECT_EQ(stub.Count("/late"), 1u);
  EXPECT_EQ(timeouts.load(), static_cast<int>(kTokens));
  EXPECT_GT(took, 4s);  // the gate wait and its own 2.5 s: more than its 4-second limit
  EXPECT_EQ(hc::DefaultClient().gate().Free(), kTokens);
}

// A wait that loses an || race (the connection's stop, a timer) removes its transfer at
// once: the connection is closed, and nothing is left that holds the context.
TEST_F(LoopTest, CancelledCallClosesItsSocket) {
  RawServer peer(RawServer::kSilent);
  asio::io_context io(1);
  int branch = -1;
  std::string url = peer.URL("/hang");
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        asio::steady_timer stop(io, 200ms);
        auto r = co_await (bu::Get(Context::WithTimeout(30s), url, kNone, kNone, false) ||
                           stop.async_wait(asio::use_awaitable));
        branch = static_cast<int>(r.index());
      },
      asio::detached);
  auto t0 = std::chrono::steady_clock::now();
  io.run();  // returns only when no wait of the cancelled call is left
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 10s);
  EXPECT_EQ(branch, 1);
  EXPECT_EQ(peer.Accepted(), 1);
  auto counts = hc::detail::Counts(io);
  EXPECT_EQ(counts.transfers, 0u);
  EXPECT_EQ(counts.sockets, 0u);
  EXPECT_TRUE(Eventually([&] { return peer.ClosedByClient() == 1; }));
}

// Destroying the context with a call in flight (process stop) drops the call without
// resuming it and closes its connection; nothing leaks (ASan build).
TEST_F(LoopTest, ContextDestroyedWithCallsInFlight) {
  stub.Set("/ok", StubReply{200, {}, "kept"});
  RawServer peer(RawServer::kSilent);
  bool resumed = false;
  {
    asio::io_context io(1);
    // A kept idle connection as well as one in flight.
    asio::co_spawn(
        io,
        [&]() -> asio::awaitable<void> {
          std::string ok_url = stub.URL("/ok");
          std::string hang_url = peer.URL("/hang");
          auto ok = co_await bu::Get(Context::WithTimeout(10s), ok_url, kNone, kNone, false);
          EXPECT_TRUE(ok);
          co_await bu::Get(Context::WithTimeout(30s), hang_url, kNone, kNone, false);
          resumed = true;
        },
        asio::detached);
    io.run_for(300ms);
    EXPECT_EQ(hc::detail::Counts(io).transfers, 1u);
  }
  EXPECT_FALSE(resumed);
  EXPECT_TRUE(Eventually([&] { return peer.ClosedByClient() == 1; }));
}

// Broken peers, all at once on one thread beside a healthy call: each fails only its own
// call, with its own error, within its deadline, and no error text carries the query.
TEST_F(LoopTest, BrokenPeersFailOnlyTheirOwnCall) {
  stub.Set("/ok", StubReply{200, {}, "fine"});
  stub.Set("/big", StubReply{200, {}, std::string(200000, 'b')});
  stub.Set("/cut", StubReply{200, {}, std::string(100000, 'c'), {}, false, true});
  testkit::HttpStub untrusted(testkit::HttpStub::Options{.tls = true, .untrusted_cert = true});
  untrusted.Set("/ok", StubReply{200, {}, "tls"});
  RawServer endless(RawServer::kEndless);
  auto proxy = [&](Fault f) {
    return std::make_unique<testkit::FaultProxy>(
        testkit::FaultProxy::Options{.upstream = stub.HostPort(), .fault = f});
  };
  auto no_answer = proxy(Fault::kNoAnswer);
  auto no_read = proxy(Fault::kNoRead);
  auto no_accept = proxy(Fault::kNoAccept);
  auto close_on_data = proxy(Fault::kCloseOnData);
  auto close_on_connect = proxy(Fault::kCloseOnConnect);
  auto trickle = proxy(Fault::kTrickle);
  trickle->SetDelay(5ms);
  auto via = [](const std::unique_ptr<testkit::FaultProxy>& p, const char* path) {
    return "http://" + p->Address() + path + "?sig=secret";
  };
  struct Case {
    const char* name;
    std::string url;
    const char* want;  // in the error text; "" for any error
    std::optional<::utils::Result<std::string>> res;
    std::chrono::steady_clock::duration took{};
  };
  std::vector<Case> cases = {
      {"accepts, never answers", via(no_answer, "/ok"), "context deadline exceeded"},
      {"accepts, never reads", via(no_read, "/ok"), "context deadline exceeded"},
      {"never accepts", via(no_accept, "/ok"), "context deadline exceeded"},
      {"trickles its answer", via(trickle, "/big"), "context deadline exceeded"},
      {"closes on the request", via(close_on_data, "/ok"), ""},
      {"closes on connect", via(close_on_connect, "/ok"), ""},
      {"resets mid-body", stub.URL("/cut?sig=secret"), ""},
      {"endless body", endless.URL("/endless?sig=secret"), "response body too large"},
      {"unknown host", "http://nonexistent.invalid/x?sig=secret", ""},
      {"unknown certificate authority", untrusted.URL("/ok?sig=secret"), "certificate"},
  };
  constexpr auto kDeadline = 1500ms;
  asio::io_context io(1);
  std::optional<::utils::Result<std::string>> healthy;
  for (auto& c : cases) {
    asio::co_spawn(
        io,
        [&]() -> asio::awaitable<void> {
          auto t0 = std::chrono::steady_clock::now();
          c.res = co_await bu::Get(Context::WithTimeout(kDeadline), c.url, kNone, kNone, false);
          c.took = std::chrono::steady_clock::now() - t0;
        },
        asio::detached);
  }
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        std::string url = stub.URL("/ok");
        healthy = co_await bu::Get(Context::WithTimeout(10s), url, kNone, kNone, false);
      },
      asio::detached);
  io.run();
  ASSERT_TRUE(healthy.has_value());
  ASSERT_TRUE(*healthy) << healthy->error().Text();
  EXPECT_EQ(**healthy, "fine");
  for (const auto& c : cases) {
    ASSERT_TRUE(c.res.has_value()) << c.name;
    ASSERT_FALSE(*c.res) << c.name;
    const std::string text = c.res->error().Text();
    EXPECT_NE(text.find(c.want), std::string::npos) << c.name << ": " << text;
    EXPECT_EQ(text.find("secret"), std::string::npos) << c.name << ": " << text;
    EXPECT_LT(c.took, kDeadline + 2s) << c.name;
  }
  EXPECT_EQ(hc::detail::Counts(io).transfers, 0u);
}
