// Route table matching, path cleaning and target parsing.
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include "internal/httpserver/mux.h"
#include "internal/httpserver/path.h"

namespace hs = brisend::httpserver;
namespace asio = boost::asio;

namespace {
// Builds a handler that writes its own name, so the response body tells which route was chosen.
// The coroutine reads the name from the closure, which the route table keeps alive while it runs.
hs::Handler Named(std::string name) {
  return [name](hs::ResponseWriter& w, hs::Request&) -> asio::awaitable<void> {
    w.Write(name);
    co_return;
  };
}

struct Served {
  unsigned status;
  std::string body, location;
};

// Runs one request to completion on a private io_context: run returns once the spawned coroutine
// has finished, so the response can be read without waiting. A missing Location header comes back
// as empty text.
Served Serve(const hs::Mux& mux, std::string target, hs::http::verb method = hs::http::verb::get) {
  asio::io_context io;
  hs::Request req(method, target, 11);
  // With a null take-over function TakeOver returns nothing, which suits handlers that only write
  // a body.
  hs::ResponseWriter w(req, "1.2.3.4:5", 80, nullptr);
  asio::co_spawn(io, mux.Serve(w, req), asio::detached);
  io.run();
  auto loc = w.Res()[hs::http::field::location];
  return {w.Res().result_int(), w.Res().body(), std::string(loc.data(), loc.size())};
}
}  // namespace

TEST(Mux, MatchingRules) {
  hs::Mux mux;
  // The set holds a subtree and an exact route inside it, plus "/", so that exact, longest-subtree
  // and catch-all matches compete.
  for (const char* p : {"/", "/loginbyguest", "/debug/pprof/", "/debug/pprof/profile", "/a/b/"})
    ASSERT_FALSE(mux.Handle(p, Named(p)));
  struct Case {
    const char* target;
    unsigned status;
    const char* body;  // handler name, or the start of the reply
    const char* location = "";
  } cases[] = {
      {"/loginbyguest", 200, "/loginbyguest"},
      {"/loginbyguest?x=1", 200, "/loginbyguest"},
      {"/loginbyguest/", 200, "/"},  // exact only: the subtree falls to "/"
      {"/debug/pprof/", 200, "/debug/pprof/"},
      {"/debug/pprof/heap", 200, "/debug/pprof/"},
      {"/debug/pprof/profile", 200, "/debug/pprof/profile"},
      {"/debug/pprof/profile/x", 200, "/debug/pprof/"},
      {"/a/b/c/d", 200, "/a/b/"},
      {"/anything", 200, "/"},
      {"/login%62yguest", 200, "/loginbyguest"},  // matched on the decoded path
      {"/debug/pprof", 301, "", "/debug/pprof/"},
      {"/debug/pprof?seconds=1", 301, "", "/debug/pprof/?seconds=1"},
      {"/debug/../loginbyguest", 301, "", "/loginbyguest"},
      {"//loginbyguest", 301, "", "/loginbyguest"},
      {"http://h.example/loginbyguest", 200, "/loginbyguest"},
      {"/bad%zz", 400, "400 Bad Request"},
  };
  for (auto& c : cases) {
    auto r = Serve(mux, c.target);
    EXPECT_EQ(r.status, c.status) << c.target;
    // Only the start of the body is compared, so the redirect rows, whose expected body is empty,
    // accept any HTML text.
    EXPECT_EQ(r.body.substr(0, std::strlen(c.body)), c.body) << c.target;
    EXPECT_EQ(r.location, c.location) << c.target;
  }
  // A table without "/" is needed to see the 404, since "/" catches whatever nothing else matches.
  hs::Mux empty;
  auto r = Serve(empty, "/x");
  EXPECT_EQ(r.status, 404u);
  EXPECT_EQ(r.body, "404 page not found\n");
  EXPECT_TRUE(mux.Handle("/loginbyguest", Named("again")));  // duplicate refused
  EXPECT_TRUE(mux.Handle("nope", Named("x")));
  EXPECT_EQ(mux.Match("/debug/pprof/cmdline"), "/debug/pprof/");
}

TEST(Mux, ExtraRoutesOverADefaultTable) {
  // A listener that serves the default table plus routes of its own.
  hs::Mux base, extra;
  ASSERT_FALSE(base.Handle("/", Named("ws")));
  ASSERT_FALSE(base.Handle("/loginbyguest", Named("guest")));
  ASSERT_FALSE(extra.Handle("/debug/pprof/", Named("pprof")));
  // The catch-all hands over the unchanged request, and the base table matches its full path
  // again. The longer pprof pattern wins before that happens.
  ASSERT_FALSE(extra.Handle("/", base.AsHandler()));
  EXPECT_EQ(Serve(extra, "/debug/pprof/heap").body, "pprof");
  EXPECT_EQ(Serve(extra, "/loginbyguest").body, "guest");
  EXPECT_EQ(Serve(extra, "/").body, "ws");
  EXPECT_EQ(Serve(base, "/debug/pprof/heap").body, "ws");  // never on the base table
}

TEST(Path, CleanAndParse) {
  struct Case {
    const char* in;
    const char* out;
  } cases[] = {{"", "/"},         {"/", "/"},         {"/a/b", "/a/b"},  {"/a/b/", "/a/b/"},
               {"/a//b", "/a/b"}, {"/a/./b", "/a/b"}, {"/a/../b", "/b"}, {"/../a", "/a"},
               {"/a/b/..", "/a"}, {"/a/..//", "/"}};
  // The rows cover doubled slashes, "." and "..", a ".." above the root, which stays at the root,
  // and a trailing slash, which is kept.
  for (auto& c : cases) EXPECT_EQ(hs::CleanPath(c.in), c.out) << c.in;
  auto t = hs::ParseTarget("/p%20q?seconds=5&x=a+b&y=%41");
  ASSERT_TRUE(t);
  EXPECT_EQ(t->path, "/p q");
  EXPECT_EQ(hs::QueryValue(t->raw_query, "seconds"), "5");
  // In a query value "+" stands for a space and %41 decodes to "A"; the raw query is decoded only
  // when a value is read.
  EXPECT_EQ(hs::QueryValue(t->raw_query, "x"), "a b");
  EXPECT_EQ(hs::QueryValue(t->raw_query, "y"), "A");
  EXPECT_EQ(hs::QueryValue(t->raw_query, "none"), "");
  // Refused targets: an escape cut short, a text without a leading slash, and an empty one.
  EXPECT_FALSE(hs::ParseTarget("/%4"));
  EXPECT_FALSE(hs::ParseTarget("nota/uri"));
  EXPECT_FALSE(hs::ParseTarget(""));
}
