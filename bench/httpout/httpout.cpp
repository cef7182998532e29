// brisend-httpout: the outbound HTTP benchmark.
//
//   brisend-httpout serve --port P [--delay-ms 200] [--threads 2]
//       answers every GET with "ok" after the delay (HTTP/1.1, keep-alive)
//   brisend-httpout client --url U [--inflight 4000] [--gate 0] [--threads 2]
//                          [--warmup 2] [--duration 10]
//       keeps `inflight` callers busy, each calling again as soon as its call ended, on
//       `threads` threads of one io_context; --gate 0 calls FastGet (the default client's
//       gate of 1024), --gate N a client of N tokens (DoRequestWithTimeout, 4 s, as FastGet).
//       Prints one line: rate (calls/s), ideal (in flight / latency), threads before the
//       first call and during the run, resident memory and heap in use per call in flight,
//       the process's CPU time per completed call, errors.
#include <malloc.h>
#include <sys/resource.h>
#include <unistd.h>

#include <atomic>
#include <boost/asio.hpp>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "internal/pkg/httpclient/httpclient.h"
#include "internal/pkg/utils/http.h"

namespace asio = boost::asio;
namespace hc = brisend::httpclient;
namespace bu = brisend::utils;
using asio::ip::tcp;
using namespace std::chrono_literals;

namespace {

std::string Arg(int argc, char** argv, const char* name, const char* def) {
  for (int i = 2; i + 1 < argc; ++i) {
    if (std::string(argv[i]) == name) return argv[i + 1];
  }
  return def;
}

int Threads() {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind("Threads:", 0) == 0) return std::atoi(line.c_str() + 8);
  }
  return -1;
}

double CpuSeconds() {
  rusage ru{};
  getrusage(RUSAGE_SELF, &ru);
  return static_cast<double>(ru.ru_utime.tv_sec + ru.ru_stime.tv_sec) +
         static_cast<double>(ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) / 1e6;
}

long ResidentBytes() {
  std::ifstream in("/proc/self/statm");
  long size = 0, resident = 0;
  in >> size >> resident;
  return resident * sysconf(_SC_PAGESIZE);
}

const std::string kReply = "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok";

asio::awaitable<void> Conn(tcp::socket s, std::chrono::milliseconds delay) {
  std::string buf;
  char tmp[2048];
  asio::steady_timer t(s.get_executor());
  for (;;) {
    size_t pos;
    while ((pos = buf.find("\r\n\r\n")) == std::string::npos) {
      auto [ec, n] =
          co_await s.async_read_some(asio::buffer(tmp), asio::as_tuple(asio::use_awaitable));
      if (ec) co_return;
      buf.append(tmp, n);
    }
    buf.erase(0, pos + 4);  // GET: no body
    t.expires_after(delay);
    co_await t.async_wait(asio::as_tuple(asio::use_awaitable));
    auto [ec, n] =
        co_await asio::async_write(s, asio::buffer(kReply), asio::as_tuple(asio::use_awaitable));
    if (ec) co_return;
  }
}

asio::awaitable<void> Accept(tcp::acceptor& acc, std::chrono::milliseconds delay) {
  for (;;) {
    auto strand = asio::make_strand(acc.get_executor());
    auto [ec, s] = co_await acc.async_accept(strand, asio::as_tuple(asio::use_awaitable));
    if (ec) continue;
    asio::co_spawn(strand, Conn(std::move(s), delay), asio::detached);
  }
}

int Serve(int argc, char** argv) {
  int port = std::atoi(Arg(argc, argv, "--port", "0").c_str());
  auto delay = std::chrono::milliseconds(std::atoi(Arg(argc, argv, "--delay-ms", "200").c_str()));
  int threads = std::atoi(Arg(argc, argv, "--threads", "2").c_str());
  asio::io_context io(threads);
  tcp::acceptor acc(io);
  tcp::endpoint ep(asio::ip::make_address("127.0.0.1"), static_cast<uint16_t>(port));
  acc.open(ep.protocol());
  acc.set_option(tcp::acceptor::reuse_address(true));
  acc.bind(ep);
  acc.listen(8192);
  asio::co_spawn(io, Accept(acc, delay), asio::detached);
  std::printf("serving on %u\n", acc.local_endpoint().port());
  std::fflush(stdout);
  std::vector<std::thread> pool;
  for (int i = 1; i < threads; ++i) pool.emplace_back([&] { io.run(); });
  io.run();
  return 0;
}

struct Stats {
  std::atomic<uint64_t> ok{0};
  std::atomic<uint64_t> errors{0};
  std::atomic<bool> stop{false};
};

const bu::StrMap kNone;

asio::awaitable<void> Caller(hc::Client* client, std::string url, Stats& st) {
  while (!st.stop.load(std::memory_order_relaxed)) {
    ::utils::Result<hc::ResponsePtr> r;
    if (client) {
      auto req = hc::GetRequest();
      r = co_await client->DoRequestWithTimeout(url, std::move(req), std::chrono::seconds(4));
    } else {
      r = co_await bu::FastGet(url, kNone, kNone);
    }
    if (r && (*r)->status_code == 200) {
      st.ok.fetch_add(1, std::memory_order_relaxed);
    } else {
      st.errors.fetch_add(1, std::memory_order_relaxed);
    }
    if (r) hc::PutResponse(std::move(*r));
  }
}

int Client(int argc, char** argv) {
  std::string url = Arg(argc, argv, "--url", "");
  int inflight = std::atoi(Arg(argc, argv, "--inflight", "4000").c_str());
  size_t gate = std::strtoul(Arg(argc, argv, "--gate", "0").c_str(), nullptr, 10);
  int threads = std::atoi(Arg(argc, argv, "--threads", "2").c_str());
  double warmup = std::atof(Arg(argc, argv, "--warmup", "2").c_str());
  double duration = std::atof(Arg(argc, argv, "--duration", "10").c_str());
  double latency = std::atof(Arg(argc, argv, "--latency-ms", "200").c_str()) / 1000.0;
  std::unique_ptr<hc::Client> own;
  if (gate > 0) own = hc::NewClient({[gate](hc::Options& o) { o.Concurrency = gate; }});
  size_t tokens = gate > 0 ? gate : hc::defaultRequestConcurrency;

  asio::io_context io(threads);
  auto guard = asio::make_work_guard(io);
  std::vector<std::thread> pool;
  for (int i = 0; i < threads; ++i) pool.emplace_back([&] { io.run(); });
  std::this_thread::sleep_for(300ms);
  int threads_idle = Threads();
  long rss_idle = ResidentBytes();
  size_t heap_idle = mallinfo2().uordblks;

  Stats st;
  for (int i = 0; i < inflight; ++i) asio::co_spawn(io, Caller(own.get(), url, st), asio::detached);
  std::this_thread::sleep_for(std::chrono::duration<double>(warmup));
  auto t0 = std::chrono::steady_clock::now();
  uint64_t c0 = st.ok.load();
  double cpu0 = CpuSeconds();
  std::this_thread::sleep_for(std::chrono::duration<double>(duration / 2));
  int threads_run = Threads();
  long rss_run = ResidentBytes();
  size_t heap_run = mallinfo2().uordblks;
  std::this_thread::sleep_for(std::chrono::duration<double>(duration / 2));
  uint64_t c1 = st.ok.load();
  double cpu1 = CpuSeconds();
  double dt = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  double on_wire = static_cast<double>(std::min<size_t>(tokens, static_cast<size_t>(inflight)));
  std::printf(
      "rate=%.0f ideal=%.0f in_flight=%.0f callers=%d threads_idle=%d threads_run=%d "
      "rss_idle_kb=%ld rss_run_kb=%ld bytes_per_call=%.0f heap_per_call=%.0f cpu_us_per_call=%.1f "
      "errors=%llu\n",
      static_cast<double>(c1 - c0) / dt, on_wire / latency, on_wire, inflight, threads_idle,
      threads_run, rss_idle / 1024, rss_run / 1024,
      static_cast<double>(rss_run - rss_idle) / on_wire,
      (static_cast<double>(heap_run) - static_cast<double>(heap_idle)) / on_wire,
      c1 > c0 ? (cpu1 - cpu0) * 1e6 / static_cast<double>(c1 - c0) : 0.0,
      static_cast<unsigned long long>(st.errors.load()));
  std::fflush(stdout);
  std::_Exit(0);  // calls still in flight end with the process
}

}  // namespace

int main(int argc, char** argv) {
  std::string mode = argc > 1 ? argv[1] : "";
  if (mode == "serve") return Serve(argc, argv);
  if (mode == "client") return Client(argc, argv);
  std::fprintf(stderr, "usage: brisend-httpout serve|client ...\n");
  return 2;
}
