// Hostile and careless clients: descriptor exhaustion, readers that never read, and floods
// of garbage over TCP, WebSocket and HTTP, while a well-behaved client keeps being served.
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <fstream>
#include <random>
#include <sstream>
#include <thread>
#include <vector>

#include "tests/reliability/fixture.h"

namespace {

using namespace std::chrono_literals;
using Bytes = std::vector<uint8_t>;

#define DUMP(run) \
  "stdout:\n" << (run).proc->Output().substr(0, 20000) << "\nstderr:\n" << (run).proc->Error()

std::array<uint8_t, 16> Device(uint32_t n) {
  return {0x33, 0x44, uint8_t(n), uint8_t(n >> 8), uint8_t(n >> 16)};
}

// A raw TCP connection to 127.0.0.1:port; -1 when it did not complete within the limit.
// rcvbuf > 0 sets the receive buffer, mss > 0 the largest segment, both before the connect.
int RawConnect(uint16_t port, int rcvbuf = 0, int mss = 0, std::chrono::milliseconds limit = 3s) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) return -1;
  if (rcvbuf > 0) ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &rcvbuf, sizeof rcvbuf);
  if (mss > 0) ::setsockopt(fd, IPPROTO_TCP, TCP_MAXSEG, &mss, sizeof mss);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 && errno != EINPROGRESS) {
    ::close(fd);
    return -1;
  }
  pollfd p{fd, POLLOUT, 0};
  int err = 0;
  socklen_t len = sizeof err;
  if (::poll(&p, 1, static_cast<int>(limit.count())) != 1 ||
      ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len) != 0 || err != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// Sends what it can within the limit; false when the peer closed or reset the connection.
bool SendFor(int fd, const Bytes& b, std::chrono::milliseconds limit) {
  size_t off = 0;
  auto deadline = std::chrono::steady_clock::now() + limit;
  while (off < b.size()) {
    ssize_t n = ::send(fd, b.data() + off, b.size() - off, MSG_NOSIGNAL);
    if (n > 0) {
      off += static_cast<size_t>(n);
      continue;
    }
    if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) return false;
    if (std::chrono::steady_clock::now() >= deadline) return true;
    pollfd p{fd, POLLOUT, 0};
    ::poll(&p, 1, 20);
  }
  return true;
}

// Reads (and drops) what arrives within the limit; returns the text up to maxKeep bytes.
std::string Drain(int fd, std::chrono::milliseconds limit, size_t maxKeep = 4096) {
  std::string out;
  auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) break;
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(left.count())) != 1) break;
    char buf[4096];
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) break;
    if (out.size() < maxKeep) out.append(buf, static_cast<size_t>(std::min<ssize_t>(n, 4096)));
  }
  return out;
}

// The server's end of the connection from clientPort to serverPort as the kernel's table of
// TCP sockets shows it: whether it is still established, and the bytes in its send queue
// (written, not yet taken by the client) and its receive queue (not yet read by the server).
// After the server closed it, it is gone or in a closing state, whatever the client has read.
struct ServerEnd {
  bool open = false;
  long tx = 0, rx = 0;
};
ServerEnd FindServerEnd(uint16_t serverPort, uint16_t clientPort) {
  char want[32];
  std::snprintf(want, sizeof want, ":%04X", serverPort);
  char peer[32];
  std::snprintf(peer, sizeof peer, ":%04X", clientPort);
  // The listeners are dual-stack: an IPv4 client's server end is an IPv6 socket (tcp6).
  for (const char* table : {"/proc/net/tcp6", "/proc/net/tcp"}) {
    std::ifstream f(table);
    std::string line;
    std::getline(f, line);  // header
    while (std::getline(f, line)) {
      std::istringstream in(line);
      std::string sl, local, remote, st, queues;
      in >> sl >> local >> remote >> st >> queues;
      if (local.size() > 5 && local.substr(local.size() - 5) == want && remote.size() > 5 &&
          remote.substr(remote.size() - 5) == peer) {
        ServerEnd e;
        e.open = st == "01";
        auto colon = queues.find(':');
        if (colon != std::string::npos) {
          e.tx = std::stol(queues.substr(0, colon), nullptr, 16);
          e.rx = std::stol(queues.substr(colon + 1), nullptr, 16);
        }
        return e;
      }
    }
  }
  return {};
}

uint16_t LocalPortOf(int fd) {
  sockaddr_in a{};
  socklen_t len = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  return ntohs(a.sin_port);
}

Bytes Header(uint16_t len, uint16_t id, uint8_t mask, uint8_t flag, uint8_t routes,
             uint8_t offset) {
  return {uint8_t(len), uint8_t(len >> 8), uint8_t(id), uint8_t(id >> 8), mask, flag, routes,
          offset};
}

const char* kUpgrade =
    "GET / HTTP/1.1\r\nHost: 127.0.0.1\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
    "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n";

Bytes Text(const std::string& s) {
  return Bytes(s.begin(), s.end());
}

// A client frame: FIN and opcode byte, then the length as given (masked, key 0 so the
// payload reads as it is sent).
Bytes Frame(uint8_t b0, uint64_t len, const Bytes& payload, bool masked = true,
            bool longForm = false) {
  Bytes f{b0};
  uint8_t m = masked ? 0x80 : 0;
  if (longForm || len > 0xFFFF) {
    f.push_back(m | 127);
    for (int i = 7; i >= 0; --i) f.push_back(uint8_t(len >> (8 * i)));
  } else if (len > 125) {
    f.push_back(m | 126);
    f.push_back(uint8_t(len >> 8));
    f.push_back(uint8_t(len));
  } else {
    f.push_back(m | uint8_t(len));
  }
  if (masked) f.insert(f.end(), {0, 0, 0, 0});
  f.insert(f.end(), payload.begin(), payload.end());
  return f;
}

// A client that logs in again and again on fresh connections until told to stop; counts
// the logins and every failure.
struct GoodClient {
  GoodClient(const e2e::Instance& run) : run_(run) {
    thread_ = std::thread([this] { Loop(); });
  }
  ~GoodClient() { Stop(); }
  void Stop() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
  }
  std::atomic<int> logins{0}, failures{0};
  std::string lastError;

 private:
  void Loop() {
    uint32_t n = 0;
    while (!stop_) {
      auto c = (n % 2) ? run_.DialWS() : run_.DialTCP();
      if (!c || !rel::Handshake(**c)) {
        ++failures;
        lastError = c ? "handshake" : c.error().Text();
        std::this_thread::sleep_for(50ms);
        continue;
      }
      for (int i = 0; i < 5 && !stop_; ++i) {
        auto r = rel::GuestLogin(**c, Device(++n), 12s);
        if (r && r->ok) {
          ++logins;
        } else {
          ++failures;
          lastError = r ? "result " + std::to_string(r->result) : r.error().Text();
        }
      }
    }
  }
  const e2e::Instance& run_;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

// ---- descriptor exhaustion --------------------------------------------------------------

// With few descriptors left, connections past the limit wait in the kernel's queue: the accept
// loops back off instead of spinning, connections already open are served, and once
// descriptors free up new clients are served again on both ports.
TEST(Descriptors, AcceptBacksOffAndRecovers) {
  e2e::Instance run;
  ASSERT_TRUE(run.Start()) << DUMP(run);
  pid_t pid = run.proc->Pid();
  auto early = run.DialTCP();
  ASSERT_TRUE(early && rel::Handshake(**early)) << DUMP(run);

  // A limit 24 descriptors above what the server holds (each event loop holds three).
  int base = rel::OpenFDs(pid);
  ASSERT_GT(base, 0);
  const int limit = base + 24;
  rlimit lim{static_cast<rlim_t>(limit), static_cast<rlim_t>(limit)};
  ASSERT_EQ(::prlimit(pid, RLIMIT_NOFILE, &lim, nullptr), 0) << strerror(errno);

  // Far more connections than descriptors left, on the TCP and the WebSocket/HTTP port.
  std::vector<int> held;
  for (int i = 0; i < limit - base + 40; ++i) {
    uint16_t port = (i % 3 == 2) ? run.platform->Config().wsPort : run.platform->Config().tcpPort;
    int fd = RawConnect(port, 0, 0, 1s);
    if (fd >= 0) held.push_back(fd);
  }
  // Give the server time to take in what it can, then watch its CPU time: an accept loop
  // retrying at once would burn a core the whole time.
  std::this_thread::sleep_for(500ms);
  EXPECT_GE(rel::OpenFDs(pid), limit - 4);
  auto cpu0 = rel::CPUTime(pid);
  std::this_thread::sleep_for(2s);
  auto used = rel::CPUTime(pid) - cpu0;
  EXPECT_LT(used, 700ms) << "CPU time while out of descriptors";
  EXPECT_NE(run.proc->Output().find("accept error"), std::string::npos) << DUMP(run);

  // The connection opened before is still served.
  ASSERT_FALSE((*early)->Send(testkit::HeartbeatMsg({5, 6, 7, 8})));
  EXPECT_TRUE((*early)->WaitFor(pactline::MsgIDKeepAlive, 5s)) << DUMP(run);

  for (int fd : held) ::close(fd);
  held.clear();
  // Served again, over TCP and WebSocket (the back-off is at most a second).
  for (bool ws : {false, true}) {
    bool ok = false;
    for (int attempt = 0; attempt < 50 && !ok; ++attempt) {
      auto c = ws ? run.DialWS() : run.DialTCP();
      if (c && rel::Handshake(**c, 3s)) {
        auto r = rel::GuestLogin(**c, Device(ws ? 2 : 1));
        ok = r && r->ok;
      }
      if (!ok) std::this_thread::sleep_for(100ms);
    }
    EXPECT_TRUE(ok) << (ws ? "WebSocket" : "TCP") << DUMP(run);
  }
  EXPECT_FALSE(run.proc->Exited());
  EXPECT_EQ(rel::Faults(*run.proc), "") << DUMP(run);
}

// ---- slow consumers ---------------------------------------------------------------------

// Heartbeats (8-byte messages, answered with 12 bytes each), n of them back to back.
Bytes Heartbeats(int n) {
  Bytes out;
  Bytes h = Header(8, 0xFFFF, 0, 14, 0, 8);
  for (int i = 0; i < n; ++i) out.insert(out.end(), h.begin(), h.end());
  return out;
}

// Clients that send requests and never read the answers are closed: those that keep
// pouring them in (over TCP and WebSocket) by the cap on their send queues, one that sent a few
// more than the kernel's buffers hold and then waits by the write deadline. The server's memory
// stays bounded meanwhile and a well-behaved client keeps logging in.
//
// The slow clients announce a small segment size and a small receive window, as a peer over
// a real network path does: over loopback the kernel would otherwise hold megabytes of
// answers for each before any write of the server stalls.
TEST(SlowConsumers, AreClosedWithBoundedMemory) {
  e2e::Instance run;
  ASSERT_TRUE(run.Start()) << DUMP(run);
  pid_t pid = run.proc->Pid();
  const uint16_t port = run.platform->Config().tcpPort;
  long rss0 = rel::RSSKiB(pid);
  GoodClient good(run);

  std::atomic<long> peak{rss0};
  std::atomic<bool> watching{true};
  std::thread watcher([&] {
    while (watching) {
      long r = rel::RSSKiB(pid);
      if (r > peak) peak = r;
      std::this_thread::sleep_for(20ms);
    }
  });
  auto waitClosed = [&](int fd, uint16_t serverPort, std::chrono::milliseconds limit) {
    auto deadline = std::chrono::steady_clock::now() + limit;
    while (FindServerEnd(serverPort, LocalPortOf(fd)).open) {
      if (std::chrono::steady_clock::now() >= deadline) return false;
      std::this_thread::sleep_for(50ms);
    }
    return true;
  };

  // Pourers, two over TCP and one over WebSocket: 1 MB of heartbeats each, 1.5 MB of
  // answers nobody reads, far past what the kernel holds plus the send queue's cap. The
  // descriptors stay open on this side, so only the server can end the connections.
  constexpr int kPourers = 3;
  const Bytes flood = Heartbeats((1 << 20) / 8);
  Bytes wsFlood;
  for (size_t at = 0; at < flood.size(); at += 8000) {
    Bytes part(flood.begin() + at, flood.begin() + std::min(flood.size(), at + 8000));
    Bytes f = Frame(0x82, part.size(), part);
    wsFlood.insert(wsFlood.end(), f.begin(), f.end());
  }
  const uint16_t wsPort = run.platform->Config().wsPort;
  std::vector<int> pourers(kPourers, -1);
  std::vector<int> pourerClosed(kPourers, 0);
  std::vector<std::thread> threads;
  for (int i = 0; i < kPourers; ++i) {
    threads.emplace_back([&, i] {
      const bool ws = i == kPourers - 1;
      int fd = RawConnect(ws ? wsPort : port, 4096, 536);
      if (fd < 0) return;
      if (ws) {
        SendFor(fd, Text(std::string(kUpgrade) + "\r\n"), 1s);
        if (Drain(fd, 300ms).find(" 101 ") == std::string::npos) {
          ::close(fd);
          return;
        }
      }
      pourers[i] = fd;
      SendFor(fd, ws ? wsFlood : flood, 4s);
      pourerClosed[i] = waitClosed(fd, ws ? wsPort : port, 15s);
    });
  }

  // Waiter: sends heartbeats a chunk at a time until the server's answers stop leaving
  // (its receive queue is empty, its send queue no longer grows: the write stalled), then
  // nothing more. Its send queue holds at most two chunks' answers, far below the cap, so
  // only the write deadline (10 s) can close it.
  bool stalled = false, openAfterStall = false, waiterClosed = false;
  int waiter = RawConnect(port, 4096, 536);
  threads.emplace_back([&] {
    if (waiter < 0) return;
    const uint16_t local = LocalPortOf(waiter);
    const Bytes chunk = Heartbeats(1000);
    long lastTx = -1;
    for (int round = 0; round < 200 && !stalled; ++round) {
      if (!SendFor(waiter, chunk, 2s)) return;
      ServerEnd e;
      for (int i = 0; i < 100; ++i) {
        std::this_thread::sleep_for(20ms);
        e = FindServerEnd(port, local);
        if (!e.open || e.rx == 0) break;
      }
      if (!e.open) return;
      stalled = e.tx == lastTx;
      lastTx = e.tx;
    }
    if (!stalled) return;
    std::this_thread::sleep_for(3s);
    openAfterStall = FindServerEnd(port, local).open;
    waiterClosed = waitClosed(waiter, port, 17s);
  });
  for (auto& t : threads) t.join();
  watching = false;
  watcher.join();
  good.Stop();
  for (int fd : pourers) {
    if (fd >= 0) ::close(fd);
  }
  if (waiter >= 0) ::close(waiter);

  for (int i = 0; i < kPourers; ++i) {
    EXPECT_GE(pourers[i], 0);
    EXPECT_TRUE(pourerClosed[i]) << "pourer " << i << DUMP(run);
  }
  // Each pourer met the cap (the waiter never does).
  int full = 0;
  const std::string err = run.proc->Error();
  for (size_t at = err.find("send queue full"); at != std::string::npos;
       at = err.find("send queue full", at + 1))
    ++full;
  EXPECT_EQ(full, kPourers) << DUMP(run);
  ASSERT_GE(waiter, 0);
  EXPECT_TRUE(stalled) << "the server's writes to the waiter never stalled";
  EXPECT_TRUE(openAfterStall) << "closed before its write deadline";
  EXPECT_TRUE(waiterClosed) << "not closed by its write deadline" << DUMP(run);
  long grew = peak.load() - rss0;
  EXPECT_LT(grew, 48 * 1024) << "resident memory grew by " << grew << " KiB";
  EXPECT_GT(good.logins.load(), 0);
  EXPECT_EQ(good.failures.load(), 0) << good.lastError << DUMP(run);
  EXPECT_FALSE(run.proc->Exited());
  EXPECT_EQ(rel::Faults(*run.proc), "") << DUMP(run);
}

// ---- garbage floods ---------------------------------------------------------------------

// Connections sending garbage of every kind; a well-behaved client logs in all the while
// without a single failure, and the process survives with no fault reported.
TEST(Garbage, FloodsLeaveOtherClientsUnharmed) {
  e2e::Instance run;
  ASSERT_TRUE(run.Start()) << DUMP(run);
  const uint16_t tcp = run.platform->Config().tcpPort;
  const uint16_t ws = run.platform->Config().wsPort;
  GoodClient good(run);

  const uint32_t seed = std::random_device{}();
  SCOPED_TRACE("seed " + std::to_string(seed));

  // One garbage connection of kind k.
  auto attack = [&](std::mt19937& rng, int k) {
    auto random = [&](size_t n) {
      Bytes b(n);
      for (auto& x : b) x = uint8_t(rng());
      return b;
    };
    Bytes out;
    uint16_t port = tcp;
    bool upgrade = false;
    switch (k) {
      case 0:  // random bytes
        out = random(1 + rng() % 4096);
        break;
      case 1: {  // a length past the largest packet, then random body
        out = Header(0xFFFF, 19, 0, 14, 0, 8);
        Bytes r = random(rng() % 9000);
        out.insert(out.end(), r.begin(), r.end());
        break;
      }
      case 2: {  // lengths that disagree: offset below 8, length below offset, many routes
        const Bytes cases[] = {Header(8, 19, 0, 14, 0, 0), Header(4, 19, 0, 14, 0, 8),
                               Header(40, 20489, 0, 14, 255, 8),
                               Header(100, 9, 0xFF, 0xFF, 3, 200)};
        out = cases[rng() % 4];
        Bytes r = random(rng() % 200);
        out.insert(out.end(), r.begin(), r.end());
        break;
      }
      case 3: {  // a packed (compressed) body that does not inflate
        out = Header(8 + 64, 19, 0, 14 | 0x80 | 0x40 | 0x01, 0, 8);
        Bytes r = random(64);
        out.insert(out.end(), r.begin(), r.end());
        break;
      }
      case 4: {  // a login before any handshake, and a handshake cut short
        pactline::Message m = testkit::GuestLoginMsg(Device(rng()));
        auto e = m.Encode();
        if (e) out = *e;
        Bytes h = Header(60, 19, 0, 14, 0, 8);
        out.insert(out.end(), h.begin(), h.end());
        break;
      }
      case 5: {  // broken WebSocket frames after a good upgrade
        port = ws;
        upgrade = true;
        switch (rng() % 7) {
          case 0:
            out = Frame(0x82, 10, random(10), false);
            break;  // unmasked
          case 1:
            out = Frame(0x82, uint64_t(1) << 62, random(32));
            break;  // absurd length
          case 2:
            out = Frame(0x89, 126, random(126));
            break;  // control too long
          case 3:
            out = Frame(0x83, 8, random(8));
            break;  // reserved opcode
          case 4:
            out = Frame(0xF2, 8, random(8));
            break;  // RSV bits set
          case 5:
            out = Frame(0x09, 4, random(4));
            break;  // fragmented ping
          default:
            out = Frame(0x80, 8, random(8));
            break;  // continuation first
        }
        break;
      }
      case 6: {  // WebSocket frames carrying random message bytes
        port = ws;
        upgrade = true;
        Bytes payload = random(1 + rng() % 2000);
        out = Frame(0x82, payload.size(), payload);
        break;
      }
      case 7: {  // HTTP garbage: oversized header, huge body announced, bad chunks, bad JSON
        port = ws;
        switch (rng() % 4) {
          case 0:
            out =
                Text("GET / HTTP/1.1\r\nHost: x\r\nX-Big: " + std::string(70000, 'a') + "\r\n\r\n");
            break;
          case 1:
            out = Text(
                "POST /loginbyguest HTTP/1.1\r\nHost: x\r\nContent-Length: 99999999999\r\n\r\n{");
            break;
          case 2:
            out = Text(
                "POST /loginbyguest HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: "
                "chunked\r\n\r\nzz\r\n");
            break;
          default: {
            Bytes body = random(200);
            out = Text(
                "POST /loginbyguest HTTP/1.1\r\nHost: x\r\nContent-Type: application/json\r\n"
                "Content-Length: " +
                std::to_string(body.size()) + "\r\n\r\n");
            out.insert(out.end(), body.begin(), body.end());
          }
        }
        break;
      }
      default: {  // an upgrade request with broken fields
        port = ws;
        out = Text(
            "GET / HTTP/1.1\r\nHost: x\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
            "Sec-WebSocket-Key: !!\r\nSec-WebSocket-Version: 99\r\ndatatype: 99999999999\r\n\r\n");
      }
    }
    int fd = RawConnect(port);
    if (fd < 0) return false;
    if (upgrade) {
      std::string extra = (rng() % 2) ? "datatype: 2\r\n" : "";
      Bytes req = Text(std::string(kUpgrade) + extra + "\r\n");
      SendFor(fd, req, 1s);
      std::string head = Drain(fd, 200ms);
      if (head.find(" 101 ") == std::string::npos) {
        ::close(fd);
        return false;
      }
    }
    SendFor(fd, out, 1s);
    // Read a little of any answer, then go away.
    Drain(fd, (rng() % 4 == 0) ? 100ms : 5ms);
    ::close(fd);
    return true;
  };

  constexpr int kWorkers = 32;
  constexpr int kPerWorker = 60;
  std::atomic<int> made{0};
  std::vector<std::thread> workers;
  for (int w = 0; w < kWorkers; ++w) {
    workers.emplace_back([&, w] {
      std::mt19937 rng(seed + w);
      for (int i = 0; i < kPerWorker; ++i) {
        if (attack(rng, int(rng() % 9))) ++made;
      }
    });
  }
  for (auto& t : workers) t.join();
  // A few more logins after the flood, then stop.
  int before = good.logins.load();
  for (int i = 0; i < 100 && good.logins.load() < before + 3; ++i)
    std::this_thread::sleep_for(50ms);
  good.Stop();

  EXPECT_GT(made.load(), kWorkers * kPerWorker / 2);
  EXPECT_GT(good.logins.load(), 0);
  EXPECT_EQ(good.failures.load(), 0) << good.lastError << DUMP(run);
  EXPECT_FALSE(run.proc->Exited()) << DUMP(run);
  EXPECT_EQ(rel::Faults(*run.proc), "") << DUMP(run);
  run.proc->Signal(SIGTERM);
  EXPECT_EQ(run.proc->WaitExit(), 0) << DUMP(run);
}

}  // namespace
