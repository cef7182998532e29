// Fuzzes the HTTP request reader as the server configures it (64 KiB header, 1 MiB body),
// then the target parsing, path cleaning, query parsing and route matching of each request.
#include <boost/beast/core/error.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/string_body.hpp>
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "internal/httpserver/mux.h"
#include "internal/httpserver/path.h"
#include "internal/httpserver/server.h"

namespace http = boost::beast::http;
namespace hs = brisend::httpserver;

static hs::Mux& Table() {
  static hs::Mux* m = [] {
    auto* t = new hs::Mux();
    auto h = [](hs::ResponseWriter&, hs::Request&) -> boost::asio::awaitable<void> { co_return; };
    for (const char* p : {"/", "/loginbyguest", "/debug/pprof/", "/debug/pprof/profile"})
      (void)t->Handle(p, h);
    return t;
  }();
  return *m;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  hs::ServerOptions opts;
  std::string_view in(reinterpret_cast<const char*>(data), size);
  // Several pipelined requests, as one connection would carry them.
  for (int n = 0; n < 8 && !in.empty(); ++n) {
    http::request_parser<http::string_body> p;
    p.header_limit(static_cast<std::uint32_t>(opts.header_limit));
    p.body_limit(opts.body_limit);
    p.eager(true);
    boost::beast::error_code ec;
    std::size_t used = p.put(boost::asio::buffer(in.data(), in.size()), ec);
    if (ec == http::error::need_more) {
      p.put_eof(ec);
    }
    if (ec || !p.is_done()) break;
    in.remove_prefix(used);
    auto& req = p.get();
    auto t = hs::ParseTarget(std::string_view(req.target().data(), req.target().size()));
    if (!t) continue;
    std::string clean = hs::CleanPath(t->path);
    if (hs::CleanPath(clean) != clean) __builtin_trap();  // cleaning is idempotent
    (void)Table().Match(clean);
    (void)hs::ParseQuery(t->raw_query);
    if (used == 0) break;
  }
  return 0;
}
