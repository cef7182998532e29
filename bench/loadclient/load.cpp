// brisend-load: the benchmark load client. Many connections spread over several loopback
// source addresses and a few I/O threads; each connection runs one request at a time.
//
//   brisend-load rtt   --proto tcp|ws|redis --port P [--conns 100] [--threads 4]
//                      [--warmup 2] [--duration 10] [--pid PID]
//       closed-loop round trips: heartbeats 65535 over TCP or inside WebSocket frames (a
//       WebSocket echo server returns the same frame, so it serves as the reference), or
//       Redis PINGs
//   brisend-load login --port P [--proto tcp|ws] [--rate R] ...
//       handshake 19 once per connection, then guest logins 9 (closed loop, or R logins per
//       second in all, each connection on its own schedule)
//   brisend-load channel --port P [--proto tcp|ws] [--rate R] [--uri U] [--query Q] ...
//       handshake 19 once per connection, then channel logins 22 with the URI and the query
//       (every "%n" in it becomes the connection's number), answered by 23; a reply text
//       that is not a success counts as an error
//   brisend-load idle  --port P [--proto tcp|ws] --conns N [--hold 3] --pid PID
//       opens N/2 connections, handshakes each and holds them, then as many again, and
//       reports the server's resident memory per connection as the slope between the two
//       (bytes_per_conn), besides the growth from before the first connection
//       (bytes_per_conn_from_start, which also counts one-time costs)
//
// Common: --host 127.0.0.1, --src-ips K (source addresses 127.0.0.1 to 127.0.0.K), --path /.
// Prints one line of key=value fields; with --pid also the server's CPU time per operation.
#include <netinet/in.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <span>
#include <atomic>
#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/write.hpp>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>
#include <optional>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "bench/loadclient/wire.h"
#include "libs/pactline/message.h"

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using Clock = std::chrono::steady_clock;

namespace bench {
namespace {

enum class Mode { Rtt, Login, Channel, Idle };
enum class Proto { Tcp, Ws, Redis };

struct Options {
  Mode mode = Mode::Rtt;
  Proto proto = Proto::Tcp;
  std::string host = "127.0.0.1";
  unsigned port = 0;
  std::string path = "/";
  int conns = 100;
  int threads = 4;
  int srcIPs = 8;
  double warmup = 2;
  double duration = 10;
  double rate = 0;  // logins per second in all; 0: closed loop
  double hold = 3;
  int inflight = 256;  // idle: connections being opened at once
  long pid = 0;
  // channel: the login URI and query (a trust-family channel needs no channel server).
  std::string uri = "tpboi85cw/login";
  std::string query = "type=facebook&fid=bench%n";
};

[[noreturn]] void Usage() {
  std::fprintf(stderr,
               "usage: brisend-load rtt|login|channel|idle --port P [--proto tcp|ws|redis]\n"
               "       [--host H] [--path /] [--conns N] [--threads T] [--src-ips K]\n"
               "       [--warmup S] [--duration S] [--rate R] [--hold S] [--inflight N]\n"
               "       [--uri U] [--query Q] [--pid PID]\n");
  std::exit(64);
}

Options Parse(int argc, char** argv) {
  if (argc < 2) Usage();
  Options o;
  std::string m = argv[1];
  if (m == "rtt") {
    o.mode = Mode::Rtt;
  } else if (m == "login") {
    o.mode = Mode::Login;
  } else if (m == "channel") {
    o.mode = Mode::Channel;
  } else if (m == "idle") {
    o.mode = Mode::Idle;
  } else {
    Usage();
  }
  for (int i = 2; i < argc; ++i) {
    std::string a = argv[i];
    if (i + 1 >= argc) Usage();
    std::string v = argv[++i];
    if (a == "--proto") {
      if (v == "tcp") {
        o.proto = Proto::Tcp;
      } else if (v == "ws") {
        o.proto = Proto::Ws;
      } else if (v == "redis") {
        o.proto = Proto::Redis;
      } else {
        Usage();
      }
    } else if (a == "--host") {
      o.host = v;
    } else if (a == "--port") {
      o.port = static_cast<unsigned>(std::stoul(v));
    } else if (a == "--path") {
      o.path = v;
    } else if (a == "--conns") {
      o.conns = std::stoi(v);
    } else if (a == "--threads") {
      o.threads = std::stoi(v);
    } else if (a == "--src-ips") {
      o.srcIPs = std::stoi(v);
    } else if (a == "--warmup") {
      o.warmup = std::stod(v);
    } else if (a == "--duration") {
      o.duration = std::stod(v);
    } else if (a == "--rate") {
      o.rate = std::stod(v);
    } else if (a == "--hold") {
      o.hold = std::stod(v);
    } else if (a == "--inflight") {
      o.inflight = std::stoi(v);
    } else if (a == "--pid") {
      o.pid = std::stol(v);
    } else if (a == "--uri") {
      o.uri = v;
    } else if (a == "--query") {
      o.query = v;
    } else {
      Usage();
    }
  }
  if (o.port == 0 || o.conns < 1 || o.threads < 1 || o.srcIPs < 1) Usage();
  if (o.proto == Proto::Redis && o.mode != Mode::Rtt) Usage();
  return o;
}

// CPU time (user + system) of a process so far, in seconds; -1 when unreadable.
double ProcessCPU(long pid) {
  std::ifstream f("/proc/" + std::to_string(pid) + "/stat");
  std::string s((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
  auto p = s.rfind(')');
  if (p == std::string::npos) return -1;
  std::istringstream in(s.substr(p + 2));
  std::string field;
  // Fields after the name start at 3 (state); utime and stime are fields 14 and 15.
  unsigned long long ut = 0, st = 0;
  for (int i = 3; i <= 15 && in >> field; ++i) {
    if (i == 14) ut = std::stoull(field);
    if (i == 15) st = std::stoull(field);
  }
  return double(ut + st) / double(sysconf(_SC_CLK_TCK));
}

// Resident memory of a process in KiB (Rss of smaps_rollup, else VmRSS); -1 when unreadable.
long ResidentKiB(long pid) {
  for (const char* file : {"smaps_rollup", "status"}) {
    std::ifstream f("/proc/" + std::to_string(pid) + "/" + file);
    std::string line;
    while (std::getline(f, line)) {
      if (line.rfind("Rss:", 0) == 0 || line.rfind("VmRSS:", 0) == 0) {
        return std::stol(line.substr(line.find(':') + 1));
      }
    }
  }
  return -1;
}

// Counters written by one worker thread, read by the main thread.
struct Counter {
  std::atomic<std::uint64_t> v{0};
  void Inc() { v.store(v.load(std::memory_order_relaxed) + 1, std::memory_order_relaxed); }
  std::uint64_t Get() const { return v.load(std::memory_order_relaxed); }
};

struct Worker {
  asio::io_context io{1};
  Counter ops, errors, ready, failed;
  std::vector<std::uint32_t> latNs;  // samples of the measured window
  std::thread thread;
};

struct Shared {
  Options opt;
  tcp::endpoint server;
  std::atomic<bool> measuring{false};
  std::atomic<bool> stopping{false};
  std::atomic<int> openSlots{0};  // idle: connections that may start opening now
};

class Conn : public std::enable_shared_from_this<Conn> {
 public:
  Conn(Shared& sh, Worker& w, int index) : sh_(sh), w_(w), index_(index), sock_(w.io) {}

  void Start() {
    boost::system::error_code ec;
    sock_.open(tcp::v4(), ec);
    if (ec) return fail();
    // Source address 127.0.0.K; the port is chosen at connect time, so the 4-tuples of all
    // addresses share the ephemeral range.
    int one = 1;
    ::setsockopt(sock_.native_handle(), IPPROTO_IP, IP_BIND_ADDRESS_NO_PORT, &one, sizeof one);
    asio::ip::address_v4::bytes_type src{127, 0, 0,
                                         static_cast<unsigned char>(1 + index_ % sh_.opt.srcIPs)};
    sock_.bind(tcp::endpoint(asio::ip::address_v4(src), 0), ec);
    if (ec) return fail();
    sock_.set_option(tcp::no_delay(true), ec);
    sock_.async_connect(sh_.server, [self = shared_from_this()](boost::system::error_code e) {
      if (e) return self->fail();
      self->opened();
    });
  }

  void Close() {
    boost::system::error_code ec;
    sock_.close(ec);
    if (timer_) timer_->cancel();
  }

 private:
  enum class State { Upgrading, Handshaking, Running, Holding, Done };

  void opened() {
    in_.resize(4096);
    read();
    if (sh_.opt.proto == Proto::Ws) {
      state_ = State::Upgrading;
      auto req = std::make_shared<std::string>(UpgradeRequest(sh_.opt.host, sh_.opt.port, sh_.opt.path));
      asio::async_write(sock_, asio::buffer(*req),
                        [self = shared_from_this(), req](boost::system::error_code e, std::size_t) {
                          if (e) self->fail();
                        });
      return;
    }
    afterUpgrade();
  }

  void afterUpgrade() {
    if (sh_.opt.mode == Mode::Rtt) {
      req_ = sh_.opt.proto == Proto::Redis ? RedisPing() : HeartbeatRequest();
      if (sh_.opt.proto == Proto::Ws) req_ = ClientFrame(req_);
      running();
      return;
    }
    state_ = State::Handshaking;
    Bytes hs = HandshakeRequest("bench-device-" + std::to_string(index_));
    write(sh_.opt.proto == Proto::Ws ? ClientFrame(hs) : hs);
  }

  void running() {
    if (sh_.opt.mode == Mode::Idle) {
      state_ = State::Holding;
      w_.ready.Inc();
      sh_.openSlots.fetch_add(1);
      return;
    }
    state_ = State::Running;
    if (sh_.opt.mode == Mode::Login) {
      req_ = GuestLoginRequest(std::uint64_t(index_) << 32 | 1);
      if (sh_.opt.proto == Proto::Ws) req_ = ClientFrame(req_);
    } else if (sh_.opt.mode == Mode::Channel) {
      std::string q = sh_.opt.query;
      for (auto at = q.find("%n"); at != std::string::npos; at = q.find("%n", at))
        q.replace(at, 2, std::to_string(index_));
      req_ = ChannelLoginRequest(static_cast<std::uint64_t>(index_), sh_.opt.uri, q);
      if (sh_.opt.proto == Proto::Ws) req_ = ClientFrame(req_);
    }
    if (sh_.opt.rate > 0) {
      // Each connection sends on its own schedule; together they make the asked rate.
      period_ = std::chrono::duration_cast<Clock::duration>(
          std::chrono::duration<double>(double(sh_.opt.conns) / sh_.opt.rate));
      std::mt19937_64 rng(static_cast<std::uint64_t>(index_) * 7919 + 1);
      sched_ = Clock::now() + Clock::duration(std::uniform_int_distribution<Clock::rep>(0, period_.count())(rng));
      timer_.emplace(w_.io);
      waitSchedule();
      return;
    }
    issue(Clock::now());
  }

  void waitSchedule() {
    if (sh_.stopping.load(std::memory_order_relaxed)) return;
    timer_->expires_at(sched_);
    timer_->async_wait([self = shared_from_this()](boost::system::error_code e) {
      if (e) return;
      self->issue(self->sched_);
    });
  }

  // Sends the next request; its latency counts from `from` (the scheduled time when the
  // client keeps a rate, so that a slow answer delays the count, not the schedule).
  void issue(Clock::time_point from) {
    if (sh_.stopping.load(std::memory_order_relaxed)) return;
    from_ = from;
    write(req_);
  }

  void write(const Bytes& b) {
    // req_ and the handshake buffer live as long as the connection.
    out_ = b;
    asio::async_write(sock_, asio::buffer(out_),
                      [self = shared_from_this()](boost::system::error_code e, std::size_t) {
                        if (e) self->fail();
                      });
  }

  void read() {
    if (have_ == in_.size()) in_.resize(in_.size() * 2);
    sock_.async_read_some(asio::buffer(in_.data() + have_, in_.size() - have_),
                          [self = shared_from_this()](boost::system::error_code e, std::size_t n) {
                            if (e) return self->fail();
                            self->have_ += n;
                            if (!self->consume()) return self->fail();
                            self->read();
                          });
  }

  // Takes whole replies off the input; false on a protocol error.
  bool consume() {
    std::size_t pos = 0;
    if (state_ == State::Upgrading) {
      std::string_view v(reinterpret_cast<const char*>(in_.data()), have_);
      auto end = v.find("\r\n\r\n");
      if (end == std::string_view::npos) return have_ < 16384;
      if (v.substr(0, 12) != "HTTP/1.1 101") return false;
      pos = end + 4;
      afterUpgrade();
    }
    if (sh_.opt.proto == Proto::Redis) {
      for (std::size_t i = pos; i < have_; ++i) {
        if (in_[i] == '\n') {
          replied(0, {});
          pos = i + 1;
        }
      }
    } else if (sh_.opt.proto == Proto::Ws) {
      for (;;) {
        FrameHead f;
        Cut c = CutFrame(in_.data() + pos, have_ - pos, f);
        if (c == Cut::Bad) return false;
        if (c == Cut::NeedMore) break;
        if (f.opcode <= 2 || f.opcode > 10) {
          const std::uint8_t* p = in_.data() + pos + f.header;
          stream_.insert(stream_.end(), p, p + f.length);
        }
        pos += f.header + f.length;
      }
      if (!packets(stream_.data(), stream_.size(), true)) return false;
    } else {
      std::size_t used = 0;
      if (!packets(in_.data() + pos, have_ - pos, false, &used)) return false;
      pos += used;
    }
    if (pos > 0) {
      std::memmove(in_.data(), in_.data() + pos, have_ - pos);
      have_ -= pos;
    }
    return true;
  }

  bool packets(const std::uint8_t* p, std::size_t n, bool fromStream, std::size_t* used = nullptr) {
    std::size_t pos = 0;
    for (;;) {
      PacketHead h;
      Cut c = CutPacket(p + pos, n - pos, h);
      if (c == Cut::Bad) return false;
      if (c == Cut::NeedMore) break;
      if (!replied(h.id, std::span<const std::uint8_t>(p + pos, h.length))) return false;
      pos += h.length;
    }
    if (fromStream) {
      stream_.erase(stream_.begin(), stream_.begin() + static_cast<std::ptrdiff_t>(pos));
    } else if (used) {
      *used = pos;
    }
    return true;
  }

  // One reply (a whole packet, or a Redis line). False ends the connection.
  bool replied(std::uint16_t id, std::span<const std::uint8_t> packet) {
    if (state_ == State::Handshaking) {
      if (id != 1) return true;
      pactline::DecodeState st;
      auto r = pactline::Decode(st, packet);
      if (!r.msg || r.msg->GetBody().empty() || r.msg->GetBody()[0] != 0) return false;
      running();
      return true;
    }
    if (state_ != State::Running) return true;
    if (sh_.opt.mode == Mode::Login && id != 3 && id != 4) return true;
    if (sh_.opt.mode == Mode::Channel && id != 23) return true;
    auto now = Clock::now();
    if (sh_.measuring.load(std::memory_order_relaxed)) {
      w_.ops.Inc();
      if (id == 4) w_.errors.Inc();
      if (id == 23) {
        pactline::DecodeState st;
        auto r = pactline::Decode(st, packet);
        if (!r.msg || !ChannelLoginSucceeded(r.msg->GetBody())) w_.errors.Inc();
      }
      auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(now - from_).count();
      w_.latNs.push_back(static_cast<std::uint32_t>(std::min<long long>(ns, UINT32_MAX)));
    }
    if (timer_) {
      sched_ += period_;
      if (sched_ <= now) {
        issue(sched_);
      } else {
        waitSchedule();
      }
    } else {
      issue(now);
    }
    return true;
  }

  void fail() {
    if (state_ == State::Done) return;
    bool counted = state_ == State::Holding || state_ == State::Running;
    state_ = State::Done;
    if (!sh_.stopping.load()) {
      w_.failed.Inc();
      if (!counted) sh_.openSlots.fetch_add(1);
    }
    Close();
  }

  Shared& sh_;
  Worker& w_;
  int index_;
  tcp::socket sock_;
  State state_ = State::Running;
  Bytes in_;
  std::size_t have_ = 0;
  Bytes stream_;  // WebSocket payload bytes not yet cut into packets
  Bytes req_, out_;
  Clock::time_point from_;
  std::optional<asio::steady_timer> timer_;
  Clock::duration period_{};
  Clock::time_point sched_;
};

double Seconds(Clock::duration d) {
  return std::chrono::duration<double>(d).count();
}

void SleepFor(double s) {
  std::this_thread::sleep_for(std::chrono::duration<double>(s));
}

struct Run {
  Shared sh;
  std::vector<std::unique_ptr<Worker>> workers;
  std::vector<std::shared_ptr<Conn>> conns;

  explicit Run(const Options& o) {
    sh.opt = o;
    sh.server = tcp::endpoint(asio::ip::make_address(o.host), static_cast<unsigned short>(o.port));
    for (int i = 0; i < o.threads; ++i) workers.push_back(std::make_unique<Worker>());
  }

  void StartThreads() {
    for (auto& w : workers) {
      w->thread = std::thread([w = w.get()] {
        auto guard = asio::make_work_guard(w->io);
        w->io.run();
      });
    }
  }

  void Open(int first, int count) {
    for (int i = first; i < first + count; ++i) {
      Worker& w = *workers[static_cast<std::size_t>(i) % workers.size()];
      auto c = std::make_shared<Conn>(sh, w, i);
      conns.push_back(c);
      asio::post(w.io, [c] { c->Start(); });
    }
  }

  void CloseAll() {
    sh.stopping = true;
    // Requests in flight get their answers first: the server sees no client leave mid-login.
    SleepFor(0.3);
    for (std::size_t i = 0; i < conns.size(); ++i) {
      auto c = conns[i];
      asio::post(workers[i % workers.size()]->io, [c] { c->Close(); });
    }
    SleepFor(0.2);
    for (auto& w : workers) w->io.stop();
    for (auto& w : workers) w->thread.join();
    conns.clear();
  }

  std::uint64_t Sum(Counter Worker::*c) const {
    std::uint64_t s = 0;
    for (auto& w : workers) s += ((*w).*c).Get();
    return s;
  }
};

double Percentile(std::vector<std::uint32_t>& v, double q) {
  if (v.empty()) return 0;
  std::size_t k = std::min(v.size() - 1, static_cast<std::size_t>(q * double(v.size())));
  std::nth_element(v.begin(), v.begin() + static_cast<std::ptrdiff_t>(k), v.end());
  return v[k] / 1000.0;
}

int RunTraffic(const Options& o) {
  Run r(o);
  r.StartThreads();
  r.Open(0, o.conns);
  SleepFor(o.warmup);
  const double cpu0 = o.pid ? ProcessCPU(o.pid) : 0;
  const double own0 = ProcessCPU(::getpid());
  const auto ops0 = r.Sum(&Worker::ops);
  const auto t0 = Clock::now();
  r.sh.measuring = true;
  SleepFor(o.duration);
  r.sh.measuring = false;
  const auto t1 = Clock::now();
  const double cpu1 = o.pid ? ProcessCPU(o.pid) : 0;
  const double own1 = ProcessCPU(::getpid());
  const auto ops = r.Sum(&Worker::ops) - ops0;
  const auto errors = r.Sum(&Worker::errors);
  const auto failed = r.Sum(&Worker::failed);
  r.CloseAll();

  std::vector<std::uint32_t> lat;
  for (auto& w : r.workers) lat.insert(lat.end(), w->latNs.begin(), w->latNs.end());
  const double secs = Seconds(t1 - t0);
  const char* mode = o.mode == Mode::Rtt ? "rtt" : o.mode == Mode::Login ? "login" : "channel";
  const char* proto = o.proto == Proto::Tcp ? "tcp" : o.proto == Proto::Ws ? "ws" : "redis";
  std::printf("mode=%s proto=%s conns=%d ops=%llu secs=%.3f rate=%.1f p50_us=%.1f p99_us=%.1f "
              "p999_us=%.1f errors=%llu failed_conns=%llu",
              mode, proto, o.conns, static_cast<unsigned long long>(ops), secs, double(ops) / secs,
              Percentile(lat, 0.50), Percentile(lat, 0.99), Percentile(lat, 0.999),
              static_cast<unsigned long long>(errors), static_cast<unsigned long long>(failed));
  // The client's own cores in use: near its core count, the client, not the server, sets the rate.
  std::printf(" client_cores=%.2f", (own1 - own0) / secs);
  if (o.pid && ops > 0) {
    std::printf(" server_cpu_s=%.3f cpu_us_per_op=%.2f server_cores=%.2f", cpu1 - cpu0,
                (cpu1 - cpu0) * 1e6 / double(ops), (cpu1 - cpu0) / secs);
  }
  std::printf("\n");
  return ops > 0 ? 0 : 1;
}

// Opens n connections (at most o.inflight at a time), handshaken; returns how many held.
std::uint64_t OpenHeld(Run& r, int first, int n, double limitSecs) {
  const Options& o = r.sh.opt;
  r.sh.openSlots = o.inflight;
  int started = 0;
  const auto deadline = Clock::now() + std::chrono::duration_cast<Clock::duration>(
                                           std::chrono::duration<double>(limitSecs));
  const auto base = r.Sum(&Worker::ready) + r.Sum(&Worker::failed);
  while (Clock::now() < deadline) {
    int slots = r.sh.openSlots.exchange(0);
    int k = std::min(slots, n - started);
    if (k > 0) {
      r.Open(first + started, k);
      started += k;
    }
    if (slots > k) r.sh.openSlots.fetch_add(slots - k);
    if (r.Sum(&Worker::ready) + r.Sum(&Worker::failed) - base >= static_cast<std::uint64_t>(n)) break;
    SleepFor(0.005);
  }
  return r.Sum(&Worker::ready);
}

// The server's memory per idle connection is the slope between N/2 and N held ones: memory
// freed by the opening of the first half (handshake tasks, buffers) serves the second half
// as it served the first, so neither the opening's leftovers nor one-time costs (thread
// caches, tables that grow once) count, and no warm-up can flatter the figure.
int RunIdle(Options o) {
  if (!o.pid || o.conns < 2) Usage();
  Run r(o);
  r.StartThreads();
  const long rss0 = ResidentKiB(o.pid);
  const auto t0 = Clock::now();
  const int half = o.conns / 2;
  const auto held1 = OpenHeld(r, 0, half, 120);
  SleepFor(o.hold);
  const long rss1 = ResidentKiB(o.pid);
  const auto held2 = OpenHeld(r, half, o.conns - half, 120);
  const double openSecs = Seconds(Clock::now() - t0) - o.hold;
  SleepFor(o.hold);
  const long rss2 = ResidentKiB(o.pid);
  const auto failed = r.Sum(&Worker::failed);
  r.CloseAll();
  const char* proto = o.proto == Proto::Tcp ? "tcp" : "ws";
  const double slope = held2 > held1 ? double(rss2 - rss1) * 1024.0 / double(held2 - held1) : 0;
  const double fromStart = held2 ? double(rss2 - rss0) * 1024.0 / double(held2) : 0;
  std::printf("mode=idle proto=%s conns=%d held_half=%llu held=%llu failed_conns=%llu "
              "open_secs=%.2f rss_start_kib=%ld rss_half_kib=%ld rss_after_kib=%ld "
              "bytes_per_conn=%.0f bytes_per_conn_from_start=%.0f\n",
              proto, o.conns, static_cast<unsigned long long>(held1),
              static_cast<unsigned long long>(held2), static_cast<unsigned long long>(failed),
              openSecs, rss0, rss1, rss2, slope, fromStart);
  return held2 == static_cast<std::uint64_t>(o.conns) ? 0 : 1;
}

}  // namespace
}  // namespace bench

int main(int argc, char** argv) {
  ::signal(SIGPIPE, SIG_IGN);
  rlimit rl{};
  if (getrlimit(RLIMIT_NOFILE, &rl) == 0 && rl.rlim_cur < rl.rlim_max) {
    rl.rlim_cur = rl.rlim_max;
    setrlimit(RLIMIT_NOFILE, &rl);
  }
  bench::Options o = bench::Parse(argc, argv);
  if (o.mode == bench::Mode::Idle) return bench::RunIdle(o);
  return bench::RunTraffic(o);
}
