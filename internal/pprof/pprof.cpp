// Diagnostics pages.
#include "internal/pprof/pprof.h"

#include <cxxabi.h>
#include <dlfcn.h>
#include <unistd.h>

#include <atomic>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <sstream>

#include "internal/httpserver/path.h"

#ifdef BRISEND_HAVE_PROFILER
#include <gperftools/profiler.h>
#endif

namespace brisend::pprof {

namespace asio = boost::asio;
namespace http = httpserver::http;
using httpserver::Request;
using httpserver::ResponseWriter;

namespace {

// Reads to the end instead of asking for the size, since files under /proc report a size of 0. A
// file that can't be opened gives an empty string.
std::string ReadFile(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  std::ostringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

asio::awaitable<void> Index(ResponseWriter& w, Request& req) {
  auto t = httpserver::ParseTarget(std::string_view(req.target().data(), req.target().size()));
  std::string path = t ? t->path : "";
  // This handler also receives paths below its own that no other page claims, so all but the exact
  // path get a 404. A target that doesn't parse leaves path empty and ends here too.
  if (path != "/debug/pprof/") {
    httpserver::Error(w, "Unknown profile", http::status::not_found);
    co_return;
  }
  std::string body =
      "<html>\n<head>\n<title>/debug/pprof/</title>\n</head>\n<body>\n/debug/pprof/<br>\n<br>\n"
      "Types of profiles available:\n<ul>\n"
      "<li><a href=\"cmdline\">cmdline</a>: The command line of the running program</li>\n";
  if (CPUProfileSupported())
    body +=
        "<li><a href=\"profile\">profile</a>: CPU profile; the <code>seconds</code> parameter "
        "sets its length (default 30). Read it with the pprof tool.</li>\n";
  body +=
      "<li><a href=\"symbol\">symbol</a>: Looks up the program counters listed in the request"
      "</li>\n</ul>\n</body>\n</html>\n";
  w.SetHeader("Content-Type", "text/html; charset=utf-8");
  w.Write(body);
}

asio::awaitable<void> Cmdline(ResponseWriter& w, Request&) {
  std::string raw = ReadFile("/proc/self/cmdline");
  // NUL-separated arguments, shown NUL-separated as the pprof tool expects.
  w.SetHeader("X-Content-Type-Options", "nosniff");
  w.SetHeader("Content-Type", "text/plain; charset=utf-8");
  // Drops only the last argument's terminator: "a\0b\0" is sent as "a\0b".
  if (!raw.empty() && raw.back() == '\0') raw.pop_back();
  w.Write(raw);
  // Without a co_return this function would not be a coroutine, as nothing in it is awaited.
  co_return;
}

std::string SymbolName(std::uintptr_t pc) {
  Dl_info info{};
  // dladdr knows only dynamic symbols, so a static function or one not exported from the program
  // yields no name of its own.
  if (dladdr(reinterpret_cast<void*>(pc), &info) == 0 || !info.dli_sname) return {};
  int status = 0;
  // The demangler allocates its result with malloc, hence free as the deleter. For a plain C name
  // such as "main" it reports an error and the raw name is used.
  std::unique_ptr<char, decltype(&std::free)> dem(
      abi::__cxa_demangle(info.dli_sname, nullptr, nullptr, &status), &std::free);
  return status == 0 && dem ? std::string(dem.get()) : std::string(info.dli_sname);
}

asio::awaitable<void> Symbol(ResponseWriter& w, Request& req) {
  w.SetHeader("X-Content-Type-Options", "nosniff");
  w.SetHeader("Content-Type", "text/plain; charset=utf-8");
  // The pprof tool only asks whether symbols are there, then posts "0x...+0x..." lists.
  std::string out = "num_symbols: 1\n";
  std::string_view in;
  if (req.method() == http::verb::post) {
    in = req.body();
  } else {
    auto t = httpserver::ParseTarget(std::string_view(req.target().data(), req.target().size()));
    if (t) in = t->raw_query;
  }
  // Works on a copy because the separators are overwritten: "0x10+0x20" becomes two words for the
  // stream to split.
  std::string words(in);
  for (auto& c : words)
    if (c == '+') c = ' ';
  std::istringstream ss(words);
  std::string word;
  while (ss >> word) {
    char* end = nullptr;
    // Base 0 takes the base from the prefix: 0x for hex, a leading 0 for octal, otherwise decimal.
    // Words that don't start with a number, and address 0, are skipped.
    unsigned long long pc = std::strtoull(word.c_str(), &end, 0);
    if (end == word.c_str() || pc == 0) continue;
    std::string name = SymbolName(static_cast<std::uintptr_t>(pc));
    if (name.empty()) continue;
    // The longest head is "0x", 16 digits, a space and the closing zero, 20 bytes.
    char head[32];
    std::snprintf(head, sizeof head, "%#llx ", pc);
    out.append(head).append(name).push_back('\n');
  }
  w.Write(out);
  co_return;
}

#ifdef BRISEND_HAVE_PROFILER
// gperftools has one CPU profiler per process, so the flag is shared by all requests.
std::atomic<bool> g_profiling{false};

asio::awaitable<void> Profile(ResponseWriter& w, Request& req) {
  auto t = httpserver::ParseTarget(std::string_view(req.target().data(), req.target().size()));
  std::string sec_text = t ? httpserver::QueryValue(t->raw_query, "seconds") : "";
  long seconds = 30;
  if (!sec_text.empty()) {
    char* end = nullptr;
    seconds = std::strtol(sec_text.c_str(), &end, 10);
    // The whole text must be a number, so "5x" fails on its tail. An overflowing value comes back
    // as LONG_MAX or LONG_MIN and fails the range check.
    if (*end != '\0' || seconds <= 0 || seconds > 3600) {
      httpserver::Error(w, "Bad Request: invalid value for seconds", http::status::bad_request);
      co_return;
    }
  }
  bool expected = false;
  // Claims the profiler in one atomic step; a second request is refused at once instead of
  // queueing.
  if (!g_profiling.compare_exchange_strong(expected, true)) {
    httpserver::Error(w, "Could not enable CPU profiling: cpu profiling already in use",
                      http::status::internal_server_error);
    co_return;
  }
  // Must be a writable array, as mkstemp replaces the X characters in place.
  char path[] = "/tmp/brisend-cpu-XXXXXX";
  int fd = mkstemp(path);
  // The profiler opens the file by name itself; fd only served to create it under a unique name
  // and is closed on both paths.
  if (fd < 0 || !ProfilerStart(path)) {
    if (fd >= 0) {
      ::close(fd);
      ::unlink(path);
    }
    // Without this release one failed start would block every later profile.
    g_profiling = false;
    httpserver::Error(w, "Could not enable CPU profiling", http::status::internal_server_error);
    co_return;
  }
  ::close(fd);
  // Waiting on a timer leaves the loop free for other work while samples are taken. as_tuple
  // returns a timer error instead of throwing it, so the profiler is still stopped.
  asio::steady_timer timer(co_await asio::this_coro::executor, std::chrono::seconds(seconds));
  (void)co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
  // Stopping writes the remaining samples out, so the file can be read only afterwards.
  ProfilerStop();
  std::string data = ReadFile(path);
  ::unlink(path);
  g_profiling = false;
  w.SetHeader("X-Content-Type-Options", "nosniff");
  w.SetHeader("Content-Type", "application/octet-stream");
  w.SetHeader("Content-Disposition", "attachment; filename=\"profile\"");
  w.Write(data);
}
#endif

}  // namespace

bool CPUProfileSupported() {
#ifdef BRISEND_HAVE_PROFILER
  return true;
#else
  return false;
#endif
}

void Register(httpserver::Mux& mux) {
  mux.Set("/debug/pprof/", Index);
  mux.Set("/debug/pprof/cmdline", Cmdline);
  mux.Set("/debug/pprof/symbol", Symbol);
#ifdef BRISEND_HAVE_PROFILER
  mux.Set("/debug/pprof/profile", Profile);
#endif
}

httpserver::Mux& DiagnosticsMux() {
  // The static's initializer runs once even if several threads make the first call together.
  static httpserver::Mux* mux = [] {
    auto* m = new httpserver::Mux();  // never destroyed, like the default table
    Register(*m);
    m->Set("/", httpserver::DefaultMux().AsHandler());
    return m;
  }();
  return *mux;
}

}  // namespace brisend::pprof
