// The proxy against a local echo server: each fault as seen from a client.
#include "testkit/faultproxy/faultproxy.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <list>
#include <mutex>
#include <string>
#include <thread>

namespace testkit {
namespace {

using namespace std::chrono_literals;

// Echoes every byte back; counts connections. Stops with the object.
class EchoServer {
 public:
  EchoServer() {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    EXPECT_EQ(::listen(fd_, 64), 0);
    socklen_t len = sizeof a;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    thread_ = std::thread([this] { Loop(); });
  }
  ~EchoServer() {
    stop_ = true;
    ::shutdown(fd_, SHUT_RDWR);
    thread_.join();
    std::lock_guard<std::mutex> lk(mu_);
    for (int c : clients_) ::shutdown(c, SHUT_RDWR);
    for (auto& t : workers_) t.join();
    for (int c : clients_) ::close(c);
    ::close(fd_);
  }
  std::string Addr() const { return "127.0.0.1:" + std::to_string(port_); }
  int Accepted() const { return accepted_.load(); }
  size_t BytesRead() const { return bytes_.load(); }

 private:
  void Loop() {
    while (!stop_) {
      int c = ::accept(fd_, nullptr, nullptr);
      if (c < 0) continue;
      ++accepted_;
      std::lock_guard<std::mutex> lk(mu_);
      clients_.push_back(c);
      workers_.emplace_back([this, c] {
        char buf[4096];
        for (;;) {
          ssize_t n = ::recv(c, buf, sizeof buf, 0);
          if (n <= 0) break;
          bytes_ += static_cast<size_t>(n);
          if (::send(c, buf, static_cast<size_t>(n), MSG_NOSIGNAL) != n) break;
        }
        ::shutdown(c, SHUT_RDWR);
      });
    }
  }
  int fd_ = -1;
  uint16_t port_ = 0;
  std::atomic<bool> stop_{false};
  std::atomic<int> accepted_{0};
  std::atomic<size_t> bytes_{0};
  std::mutex mu_;
  std::list<int> clients_;
  std::list<std::thread> workers_;
  std::thread thread_;
};

// A non-blocking client; every wait bounded.
class Client {
 public:
  explicit Client(uint16_t port) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
  }
  ~Client() { ::close(fd_); }
  // True when the connect completed within the limit.
  bool Connected(std::chrono::milliseconds limit = 2s) {
    pollfd p{fd_, POLLOUT, 0};
    if (::poll(&p, 1, static_cast<int>(limit.count())) != 1) return false;
    int err = 0;
    socklen_t len = sizeof err;
    ::getsockopt(fd_, SOL_SOCKET, SO_ERROR, &err, &len);
    return err == 0;
  }
  // Sends what the socket takes without waiting; the byte count.
  size_t SendSome(const std::string& s) {
    ssize_t n = ::send(fd_, s.data(), s.size(), MSG_NOSIGNAL);
    return n > 0 ? static_cast<size_t>(n) : 0;
  }
  bool SendAll(const std::string& s, std::chrono::milliseconds limit = 2s) {
    size_t off = 0;
    auto deadline = std::chrono::steady_clock::now() + limit;
    while (off < s.size()) {
      ssize_t n = ::send(fd_, s.data() + off, s.size() - off, MSG_NOSIGNAL);
      if (n > 0) {
        off += static_cast<size_t>(n);
        continue;
      }
      if (n < 0 && errno != EAGAIN) return false;
      if (std::chrono::steady_clock::now() >= deadline) return false;
      pollfd p{fd_, POLLOUT, 0};
      ::poll(&p, 1, 20);
    }
    return true;
  }
  // Reads until `want` bytes came, the peer closed or the limit passed; counts the reads.
  std::string Read(size_t want, std::chrono::milliseconds limit, int* reads = nullptr) {
    std::string out;
    auto deadline = std::chrono::steady_clock::now() + limit;
    while (out.size() < want) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) break;
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, static_cast<int>(left.count())) != 1) break;
      char buf[4096];
      ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
      if (n <= 0) {
        closed_ = true;
        break;
      }
      if (reads) ++*reads;
      out.append(buf, static_cast<size_t>(n));
    }
    return out;
  }
  // True when the peer closed (end of stream or reset) within the limit.
  bool WaitClosed(std::chrono::milliseconds limit = 3s) {
    Read(SIZE_MAX, limit);
    return closed_;
  }

 private:
  int fd_ = -1;
  bool closed_ = false;
};

TEST(FaultProxy, PassRelaysBothWaysAndCloseAllCutsThem) {
  EchoServer echo;
  FaultProxy p({.upstream = echo.Addr()});
  Client c(p.Port());
  ASSERT_TRUE(c.Connected());
  ASSERT_TRUE(c.SendAll("hello"));
  EXPECT_EQ(c.Read(5, 3s), "hello");
  EXPECT_EQ(p.Accepted(), 1u);
  EXPECT_EQ(p.Open(), 1u);
  EXPECT_EQ(p.BytesFromClients(), 5u);
  p.CloseAll();
  EXPECT_TRUE(c.WaitClosed());
}

TEST(FaultProxy, TrickleDeliversEverythingInOneBytePieces) {
  EchoServer echo;
  FaultProxy p({.upstream = echo.Addr(), .fault = Fault::kTrickle, .tricklePause = 5ms});
  Client c(p.Port());
  ASSERT_TRUE(c.Connected());
  const std::string text = "0123456789abcdef";
  ASSERT_TRUE(c.SendAll(text));
  int reads = 0;
  EXPECT_EQ(c.Read(text.size(), 5s, &reads), text);
  // The echo server answers each piece as it comes, so the answer comes in many reads.
  EXPECT_GT(reads, 4);
}

TEST(FaultProxy, DelayHoldsDataBack) {
  EchoServer echo;
  FaultProxy p({.upstream = echo.Addr(), .fault = Fault::kDelay, .delay = 400ms});
  Client c(p.Port());
  ASSERT_TRUE(c.Connected());
  ASSERT_TRUE(c.SendAll("x"));
  // Held back twice (there and back): nothing can be there after a fraction of it.
  EXPECT_EQ(c.Read(1, 100ms), "");
  EXPECT_EQ(c.Read(1, 5s), "x");
}

TEST(FaultProxy, NoAnswerReadsButNeverAnswers) {
  EchoServer echo;
  FaultProxy p({.upstream = echo.Addr(), .fault = Fault::kNoAnswer});
  Client c(p.Port());
  ASSERT_TRUE(c.Connected());
  // Far more than any socket buffer: the proxy keeps reading, so every byte is taken.
  ASSERT_TRUE(c.SendAll(std::string(8 << 20, 'a'), 10s));
  EXPECT_EQ(c.Read(1, 300ms), "");
  EXPECT_EQ(echo.Accepted(), 0);
}

TEST(FaultProxy, NoReadLetsTheSenderFillUp) {
  EchoServer echo;
  FaultProxy p({.upstream = echo.Addr(), .fault = Fault::kNoRead});
  Client c(p.Port());
  ASSERT_TRUE(c.Connected());
  ASSERT_TRUE(p.WaitAccepted(1));
  // Send without waiting until the buffers are full: the socket then takes no more.
  std::string chunk(1 << 16, 'b');
  size_t total = 0;
  for (int i = 0; i < 2000 && c.SendSome(chunk) > 0; ++i) total += chunk.size();
  EXPECT_LT(total, size_t{2000} << 16);
  EXPECT_EQ(p.BytesFromClients(), 0u);
  EXPECT_EQ(echo.Accepted(), 0);
}

TEST(FaultProxy, CloseOnConnectAndCloseOnData) {
  EchoServer echo;
  FaultProxy p({.upstream = echo.Addr(), .fault = Fault::kCloseOnConnect});
  {
    Client c(p.Port());
    EXPECT_TRUE(c.WaitClosed());
  }
  p.SetFault(Fault::kCloseOnData);
  Client c(p.Port());
  ASSERT_TRUE(c.Connected());
  ASSERT_TRUE(p.WaitAccepted(2));
  // Connected and quiet: the connection stays.
  EXPECT_FALSE(c.WaitClosed(200ms));
  ASSERT_TRUE(c.SendAll("boom"));
  EXPECT_TRUE(c.WaitClosed());
  EXPECT_EQ(echo.BytesRead(), 0u);
}

TEST(FaultProxy, FaultChangesApplyToRelayedConnections) {
  EchoServer echo;
  FaultProxy p({.upstream = echo.Addr()});
  Client c(p.Port());
  ASSERT_TRUE(c.Connected());
  ASSERT_TRUE(c.SendAll("a"));
  ASSERT_EQ(c.Read(1, 3s), "a");
  p.SetFault(Fault::kNoAnswer);
  ASSERT_TRUE(c.SendAll("b"));
  EXPECT_EQ(c.Read(1, 300ms), "");
  p.SetFault(Fault::kPass);
  ASSERT_TRUE(c.SendAll("c"));
  EXPECT_EQ(c.Read(1, 3s), "c");
  p.SetFault(Fault::kCloseOnData);
  ASSERT_TRUE(c.SendAll("d"));
  EXPECT_TRUE(c.WaitClosed());
}

TEST(FaultProxy, NoAcceptLeavesConnectsHangingUntilLifted) {
  EchoServer echo;
  FaultProxy p({.upstream = echo.Addr(), .fault = Fault::kNoAccept});
  // Let the proxy fill its queue first.
  std::this_thread::sleep_for(300ms);
  {
    Client c(p.Port());
    EXPECT_FALSE(c.Connected(500ms));
  }
  EXPECT_EQ(p.Accepted(), 0u);
  p.SetFault(Fault::kPass);
  Client c(p.Port());
  ASSERT_TRUE(c.Connected(3s));
  ASSERT_TRUE(c.SendAll("ok"));
  EXPECT_EQ(c.Read(2, 3s), "ok");
  // The proxy's own queue fillers are never counted or relayed.
  EXPECT_EQ(echo.Accepted(), 1);
}

TEST(FaultProxy, NamesRoundTrip) {
  for (Fault f : {Fault::kPass, Fault::kNoAccept, Fault::kNoRead, Fault::kNoAnswer,
                  Fault::kCloseOnConnect, Fault::kCloseOnData, Fault::kDelay, Fault::kTrickle}) {
    EXPECT_EQ(ParseFault(FaultName(f)), f);
  }
  EXPECT_FALSE(ParseFault("slow"));
}

}  // namespace
}  // namespace testkit
