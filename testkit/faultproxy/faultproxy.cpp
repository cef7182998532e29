// Fault-injecting TCP proxy: plain non-blocking sockets and poll(), one accept thread and two
// pump threads per relayed connection. A shared eventfd, written once at destruction and
// never read, wakes every poll for the stop.
#include "testkit/faultproxy/faultproxy.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <list>
#include <mutex>
#include <set>
#include <stdexcept>
#include <thread>
#include <vector>

namespace testkit {
namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

constexpr int kListenBacklog = 128;
constexpr int kPollSlice = 50;  // ms: how often a waiting thread looks at the fault again
constexpr size_t kMaxFillers = 16;

struct HostPort {
  std::string host;
  std::string port;
};

HostPort SplitHostPort(const std::string& addr) {
  auto c = addr.rfind(':');
  if (c == std::string::npos) throw std::runtime_error("faultproxy: address without port: " + addr);
  return {addr.substr(0, c), addr.substr(c + 1)};
}

void SetNonBlocking(int fd) {
  int fl = ::fcntl(fd, F_GETFL, 0);
  ::fcntl(fd, F_SETFL, fl | O_NONBLOCK);
}

void SetNoDelay(int fd) {
  int one = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
}

uint16_t LocalPort(int fd) {
  sockaddr_in a{};
  socklen_t len = sizeof a;
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) != 0) return 0;
  return ntohs(a.sin_port);
}

uint16_t PeerPort(int fd) {
  sockaddr_in a{};
  socklen_t len = sizeof a;
  if (::getpeername(fd, reinterpret_cast<sockaddr*>(&a), &len) != 0) return 0;
  return ntohs(a.sin_port);
}

// Waits for fd (-1: none) to be ready for ev, or for the stop fd; returns 1 ready, 0 time
// over, -1 stop (or a poll error).
int WaitFd(int fd, short ev, int stopFd, int ms) {
  pollfd p[2];
  nfds_t n = 0;
  p[n++] = {stopFd, POLLIN, 0};
  if (fd >= 0) p[n++] = {fd, ev, 0};
  int r = ::poll(p, n, ms);
  if (r < 0) return errno == EINTR ? 0 : -1;
  if (r == 0) return 0;
  if (p[0].revents & POLLIN) return -1;
  return 1;
}

}  // namespace

std::optional<Fault> ParseFault(std::string_view name) {
  static const std::pair<std::string_view, Fault> kNames[] = {
      {"pass", Fault::kPass},       {"noaccept", Fault::kNoAccept},
      {"noread", Fault::kNoRead},   {"noanswer", Fault::kNoAnswer},
      {"closeonconnect", Fault::kCloseOnConnect},
      {"closeondata", Fault::kCloseOnData},
      {"delay", Fault::kDelay},     {"trickle", Fault::kTrickle},
  };
  for (const auto& [n, f] : kNames) {
    if (n == name) return f;
  }
  return std::nullopt;
}

std::string_view FaultName(Fault f) {
  switch (f) {
    case Fault::kPass: return "pass";
    case Fault::kNoAccept: return "noaccept";
    case Fault::kNoRead: return "noread";
    case Fault::kNoAnswer: return "noanswer";
    case Fault::kCloseOnConnect: return "closeonconnect";
    case Fault::kCloseOnData: return "closeondata";
    case Fault::kDelay: return "delay";
    case Fault::kTrickle: return "trickle";
  }
  return "?";
}

namespace {

// One accepted connection. The owner thread dials the upstream (when the fault at accept time
// needs one), runs the client-to-upstream pump and joins the helper thread running the other
// way; it closes both fds last, so no pump ever sees a reused descriptor.
struct RelayConn {
  int cfd = -1;
  int ufd = -1;
  std::atomic<bool> done{false};
  std::thread owner;

  std::atomic<int> ufdShared{-1};  // ufd once dialled, for Kill from other threads

  // Wakes both pumps: further reads see the end, further writes fail. Called by the pumps,
  // or by others under the proxy's lock while `done` is false (the fds are still open then).
  void Kill() {
    if (cfd >= 0) ::shutdown(cfd, SHUT_RDWR);
    int u = ufdShared.load();
    if (u >= 0) ::shutdown(u, SHUT_RDWR);
  }
};

}  // namespace

struct FaultProxy::Impl {
  Options opt;
  std::atomic<Fault> fault;
  std::atomic<int64_t> delayMs;
  int listenFd = -1;
  int stopFd = -1;
  uint16_t port = 0;
  std::atomic<bool> stopping{false};

  mutable std::mutex mu;
  mutable std::condition_variable cv;
  std::list<std::shared_ptr<RelayConn>> conns;
  size_t accepted = 0;
  std::atomic<uint64_t> fromClients{0}, fromUpstream{0};

  // Sockets this proxy connected to itself to keep the listen queue full (kNoAccept).
  std::vector<int> fillers;
  std::set<uint16_t> fillerPorts;  // their local ports: dropped when they are accepted later
  bool backlogFull = false;  // under mu

  std::thread acceptThread;

  bool Stopped(int ms) { return WaitFd(-1, 0, stopFd, ms) < 0; }

  bool WriteAll(int fd, const uint8_t* p, size_t n) {
    while (n > 0) {
      ssize_t w = ::send(fd, p, n, MSG_NOSIGNAL);
      if (w > 0) {
        p += w;
        n -= static_cast<size_t>(w);
        continue;
      }
      if (w < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) {
        if (WaitFd(fd, POLLOUT, stopFd, kPollSlice) < 0) return false;
        continue;
      }
      return false;
    }
    return true;
  }

  int Dial() {
    HostPort hp = SplitHostPort(opt.upstream);
    addrinfo hints{};
    hints.ai_family = AF_INET;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* res = nullptr;
    if (::getaddrinfo(hp.host.c_str(), hp.port.c_str(), &hints, &res) != 0 || !res) return -1;
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
      ::freeaddrinfo(res);
      return -1;
    }
    SetNonBlocking(fd);
    int rc = ::connect(fd, res->ai_addr, res->ai_addrlen);
    ::freeaddrinfo(res);
    if (rc != 0 && errno != EINPROGRESS) {
      ::close(fd);
      return -1;
    }
    if (rc != 0) {
      auto deadline = Clock::now() + opt.dialTimeout;
      for (;;) {
        int w = WaitFd(fd, POLLOUT, stopFd, kPollSlice);
        if (w < 0) {
          ::close(fd);
          return -1;
        }
        if (w > 0) break;
        if (Clock::now() >= deadline) {
          ::close(fd);
          return -1;
        }
      }
      int err = 0;
      socklen_t len = sizeof err;
      ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len);
      if (err != 0) {
        ::close(fd);
        return -1;
      }
    }
    SetNoDelay(fd);
    return fd;
  }

  // Moves bytes from src to dst (dst -1: read and drop) under the fault of the moment.
  void Pump(RelayConn& c, int src, int dst, bool fromClient) {
    std::vector<uint8_t> buf(16384);
    while (!stopping) {
      if (fault.load() == Fault::kNoRead) {
        if (Stopped(kPollSlice)) break;
        continue;
      }
      int r = WaitFd(src, POLLIN, stopFd, kPollSlice);
      if (r < 0) break;
      if (r == 0) continue;
      ssize_t n = ::recv(src, buf.data(), buf.size(), 0);
      if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) continue;
      if (n <= 0) {
        // End of this way: pass the half-close on; an error ends both ways.
        if (n == 0 && dst >= 0) {
          ::shutdown(dst, SHUT_WR);
        } else {
          c.Kill();
        }
        break;
      }
      (fromClient ? fromClients : fromUpstream) += static_cast<uint64_t>(n);
      Fault f = fault.load();
      if (f == Fault::kNoRead) {
        // Switched while this read was on its way: hold the bytes until reads resume.
        while (fault.load() == Fault::kNoRead && !Stopped(kPollSlice)) {
        }
        f = fault.load();
      }
      if (f == Fault::kCloseOnData) {
        c.Kill();
        break;
      }
      if (f == Fault::kNoAnswer || dst < 0) continue;
      bool ok = true;
      if (f == Fault::kDelay) {
        if (Stopped(static_cast<int>(delayMs.load()))) break;
        ok = WriteAll(dst, buf.data(), static_cast<size_t>(n));
      } else if (f == Fault::kTrickle) {
        for (ssize_t i = 0; ok && i < n; ++i) {
          ok = WriteAll(dst, buf.data() + i, 1);
          if (ok && i + 1 < n && Stopped(static_cast<int>(opt.tricklePause.count()))) ok = false;
        }
      } else {
        ok = WriteAll(dst, buf.data(), static_cast<size_t>(n));
      }
      if (!ok) {
        c.Kill();
        break;
      }
    }
  }

  void RunRelayConn(const std::shared_ptr<RelayConn>& c, Fault atAccept) {
    if (atAccept == Fault::kNoAnswer) {
      Pump(*c, c->cfd, -1, true);
    } else if (atAccept != Fault::kNoRead) {
      int u = Dial();
      if (u >= 0) {
        c->ufd = u;
        c->ufdShared = u;
        std::thread down([this, c] { Pump(*c, c->ufd, c->cfd, false); });
        Pump(*c, c->cfd, c->ufd, true);
        down.join();
      }
    } else {
      // Accepted under kNoRead: stays silent until closed by the peer or CloseAll; nothing
      // is ever consumed, whatever the fault becomes later.
      while (!Stopped(kPollSlice)) {
        char probe;
        ssize_t n = ::recv(c->cfd, &probe, 1, MSG_PEEK | MSG_DONTWAIT);
        if (n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)) break;
      }
    }
    {
      std::lock_guard<std::mutex> lk(mu);
      c->done = true;
    }
    if (c->ufd >= 0) ::close(c->ufd);
    ::close(c->cfd);
    cv.notify_all();
  }

  void FillBacklog() {
    ::listen(listenFd, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    while (fillers.size() < kMaxFillers) {
      int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
      if (fd < 0) break;
      SetNonBlocking(fd);
      int rc = ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
      if (rc != 0 && errno != EINPROGRESS) {
        ::close(fd);
        break;
      }
      fillers.push_back(fd);
      uint16_t lp = LocalPort(fd);
      {
        std::lock_guard<std::mutex> lk(mu);
        fillerPorts.insert(lp);
      }
      if (rc == 0) continue;
      // Still in progress after a while: its SYN was dropped, the queue is full.
      if (WaitFd(fd, POLLOUT, stopFd, 100) == 0) break;
    }
    {
      std::lock_guard<std::mutex> lk(mu);
      backlogFull = true;
    }
    cv.notify_all();
  }

  void ReleaseBacklog() {
    ::listen(listenFd, kListenBacklog);
    for (int fd : fillers) ::close(fd);
    fillers.clear();
    std::lock_guard<std::mutex> lk(mu);
    backlogFull = false;
  }

  void Reap() {
    std::list<std::shared_ptr<RelayConn>> ended;
    {
      std::lock_guard<std::mutex> lk(mu);
      for (auto it = conns.begin(); it != conns.end();) {
        if ((*it)->done) {
          ended.push_back(*it);
          it = conns.erase(it);
        } else {
          ++it;
        }
      }
    }
    for (auto& c : ended) {
      if (c->owner.joinable()) c->owner.join();
    }
  }

  void AcceptLoop() {
    while (!stopping) {
      Reap();
      Fault f = fault.load();
      if (f == Fault::kNoAccept) {
        if (!backlogFull) FillBacklog();
        if (Stopped(kPollSlice)) break;
        continue;
      }
      if (backlogFull) ReleaseBacklog();
      int r = WaitFd(listenFd, POLLIN, stopFd, kPollSlice);
      if (r < 0) break;
      if (r == 0) continue;
      int fd = ::accept4(listenFd, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
      if (fd < 0) {
        if (errno == EMFILE || errno == ENFILE) Stopped(kPollSlice);
        continue;
      }
      {
        std::lock_guard<std::mutex> lk(mu);
        auto it = fillerPorts.find(PeerPort(fd));
        if (it != fillerPorts.end()) {
          fillerPorts.erase(it);
          ::close(fd);
          continue;
        }
      }
      SetNoDelay(fd);
      f = fault.load();
      {
        std::lock_guard<std::mutex> lk(mu);
        ++accepted;
      }
      cv.notify_all();
      if (f == Fault::kCloseOnConnect) {
        ::close(fd);
        continue;
      }
      auto c = std::make_shared<RelayConn>();
      c->cfd = fd;
      {
        std::lock_guard<std::mutex> lk(mu);
        conns.push_back(c);
      }
      c->owner = std::thread([this, c, f] { RunRelayConn(c, f); });
    }
  }
};

FaultProxy::FaultProxy(Options opt) : impl_(std::make_shared<Impl>()) {
  Impl& s = *impl_;
  s.opt = std::move(opt);
  s.fault = s.opt.fault;
  s.delayMs = s.opt.delay.count();
  SplitHostPort(s.opt.upstream);  // checks its form
  HostPort lp = SplitHostPort(s.opt.listen);
  s.stopFd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  s.listenFd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (s.stopFd < 0 || s.listenFd < 0) throw std::runtime_error("faultproxy: socket: " + std::string(strerror(errno)));
  int one = 1;
  ::setsockopt(s.listenFd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(std::stoi(lp.port)));
  if (::inet_pton(AF_INET, lp.host.c_str(), &a.sin_addr) != 1) {
    throw std::runtime_error("faultproxy: listen address must be an IPv4 address: " + s.opt.listen);
  }
  if (::bind(s.listenFd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
      ::listen(s.listenFd, kListenBacklog) != 0) {
    std::string err = strerror(errno);
    ::close(s.listenFd);
    ::close(s.stopFd);
    throw std::runtime_error("faultproxy: listen on " + s.opt.listen + ": " + err);
  }
  SetNonBlocking(s.listenFd);
  s.port = LocalPort(s.listenFd);
  s.acceptThread = std::thread([&s] { s.AcceptLoop(); });
}

FaultProxy::~FaultProxy() {
  Impl& s = *impl_;
  s.stopping = true;
  uint64_t one = 1;
  [[maybe_unused]] ssize_t w = ::write(s.stopFd, &one, sizeof one);
  if (s.acceptThread.joinable()) s.acceptThread.join();
  std::list<std::shared_ptr<RelayConn>> all;
  {
    std::lock_guard<std::mutex> lk(s.mu);
    for (auto& c : s.conns) {
      if (!c->done) c->Kill();
    }
    all.swap(s.conns);
  }
  for (auto& c : all) {
    if (c->owner.joinable()) c->owner.join();
  }
  for (int fd : s.fillers) ::close(fd);
  ::close(s.listenFd);
  ::close(s.stopFd);
}

uint16_t FaultProxy::Port() const { return impl_->port; }
std::string FaultProxy::Address() const { return "127.0.0.1:" + std::to_string(impl_->port); }

void FaultProxy::SetFault(Fault f) {
  impl_->fault = f;
  if (f != Fault::kNoAccept) return;
  // Returns once the listen queue is full, so that a connect made next already hangs.
  std::unique_lock<std::mutex> lk(impl_->mu);
  impl_->cv.wait_for(lk, std::chrono::seconds(3),
                     [&] { return impl_->backlogFull || impl_->fault.load() != Fault::kNoAccept; });
}
Fault FaultProxy::GetFault() const { return impl_->fault.load(); }
void FaultProxy::SetDelay(std::chrono::milliseconds d) { impl_->delayMs = d.count(); }

void FaultProxy::CloseAll() {
  std::lock_guard<std::mutex> lk(impl_->mu);
  for (auto& c : impl_->conns) {
    if (!c->done) c->Kill();
  }
}

size_t FaultProxy::Accepted() const {
  std::lock_guard<std::mutex> lk(impl_->mu);
  return impl_->accepted;
}

size_t FaultProxy::Open() const {
  std::lock_guard<std::mutex> lk(impl_->mu);
  size_t n = 0;
  for (auto& c : impl_->conns) n += c->done ? 0 : 1;
  return n;
}

uint64_t FaultProxy::BytesFromClients() const { return impl_->fromClients.load(); }
uint64_t FaultProxy::BytesFromUpstream() const { return impl_->fromUpstream.load(); }

bool FaultProxy::WaitAccepted(size_t n, std::chrono::milliseconds limit) const {
  std::unique_lock<std::mutex> lk(impl_->mu);
  return impl_->cv.wait_for(lk, limit, [&] { return impl_->accepted >= n; });
}

}  // namespace testkit
