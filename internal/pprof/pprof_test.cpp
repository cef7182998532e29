// Diagnostics pages: only on the diagnostics table, index, symbol lookup, profile arguments.
#include "internal/pprof/pprof.h"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

namespace hs = brisend::httpserver;
namespace asio = boost::asio;

namespace {
// Sends one request through mux without a socket and returns the finished response. run comes back
// only when the handler has ended, so the local request and writer outlive the coroutine that
// refers to them.
hs::Response Serve(const hs::Mux& mux, std::string target,
                   hs::http::verb method = hs::http::verb::get, std::string body = "") {
  asio::io_context io;
  hs::Request req(method, target, 11);
  req.body() = body;
  hs::ResponseWriter w(req, "1.2.3.4:5", 6060, nullptr);
  asio::co_spawn(io, mux.Serve(w, req), asio::detached);
  io.run();
  return w.Res();
}
}  // namespace

// Kept outside the unnamed namespace, because dladdr can't name a function with internal linkage.
void MarkerFunction() {}

TEST(Pprof, PagesOnlyOnTheDiagnosticsTable) {
  ASSERT_FALSE(hs::DefaultMux().Handle(
      "/loginbyguest", [](hs::ResponseWriter& w, hs::Request&) -> asio::awaitable<void> {
        w.Write("guest");
        co_return;
      }));
  auto& diag = brisend::pprof::DiagnosticsMux();
  EXPECT_EQ(Serve(diag, "/debug/pprof/").result_int(), 200u);
  EXPECT_NE(Serve(diag, "/debug/pprof/").body().find("cmdline"), std::string::npos);
  EXPECT_EQ(Serve(diag, "/loginbyguest").body(), "guest");  // the default table behind it
  EXPECT_EQ(Serve(hs::DefaultMux(), "/debug/pprof/").result_int(), 404u);
  EXPECT_EQ(Serve(diag, "/debug/pprof/nosuch").result_int(), 404u);
  EXPECT_FALSE(Serve(diag, "/debug/pprof/cmdline").body().empty());
  // The default table is shared by the whole process, so the route would otherwise remain for
  // later tests.
  hs::DefaultMux().Remove("/loginbyguest");
}

TEST(Pprof, SymbolLookup) {
  auto& diag = brisend::pprof::DiagnosticsMux();
  EXPECT_EQ(Serve(diag, "/debug/pprof/symbol").body(), "num_symbols: 1\n");
  char pc[32];
  std::snprintf(pc, sizeof pc, "%#llx",
                static_cast<unsigned long long>(reinterpret_cast<std::uintptr_t>(&MarkerFunction)));
  // The trailing zero address checks that the list is split at "+" and that 0 is passed over.
  auto r = Serve(diag, "/debug/pprof/symbol", hs::http::verb::post, std::string(pc) + "+0x0");
  EXPECT_NE(r.body().find("MarkerFunction"), std::string::npos) << r.body();
}

TEST(Pprof, ProfileArguments) {
  if (!brisend::pprof::CPUProfileSupported()) GTEST_SKIP() << "built without gperftools";
  auto& diag = brisend::pprof::DiagnosticsMux();
  // "abc" and "5x" leave unread text, while "-1" and "0" are not positive. All four are refused
  // before the profiler starts, so none of them waits.
  for (const char* bad : {"abc", "-1", "0", "5x"}) {
    auto r = Serve(diag, std::string("/debug/pprof/profile?seconds=") + bad);
    EXPECT_EQ(r.result_int(), 400u) << bad;
  }
  // This request lasts a real second, since the handler's timer runs inside Serve.
  auto r = Serve(diag, "/debug/pprof/profile?seconds=1");
  EXPECT_EQ(r.result_int(), 200u);
  EXPECT_EQ(r[hs::http::field::content_type], "application/octet-stream");
  EXPECT_FALSE(r.body().empty());  // gperftools' header is written even for an idle second
}
