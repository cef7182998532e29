// The HTTP route table. Matching, on the decoded, cleaned request path:
//   - a pattern not ending in "/" matches that path exactly;
//   - a pattern ending in "/" matches every path below it (its subtree); the longest wins;
//   - so "/" catches every path nothing else matches.
// A path that is not clean ("/a/../b", "//x") is redirected (301) to its clean form; a path
// "/tree" with no route of its own, when "/tree/" is a route, is redirected to "/tree/";
// no match gives 404 "404 page not found".
#pragma once

#include <map>
#include <shared_mutex>
#include <string>
#include <string_view>

#include "internal/httpserver/handler.h"
#include "libs/utils/error.h"

namespace brisend::httpserver {

class Mux {
 public:
  Mux() = default;
  Mux(const Mux&) = delete;
  Mux& operator=(const Mux&) = delete;

  // Adds a route. Fails on an empty pattern, one not starting with "/", a missing handler,
  // or a pattern already present. Any thread; usually called before the listeners start.
  utils::Error Handle(std::string pattern, Handler handler);

  // Replaces or adds a route (tests, and owners that re-register their own pattern).
  void Set(std::string pattern, Handler handler);
  // Removes a route; nothing when it is absent.
  void Remove(std::string_view pattern);

  // The pattern that serves path (already clean), or an empty text. Any thread.
  std::string Match(std::string_view path) const;

  // Serves one request: redirect, 404 or the route's handler. Any thread.
  boost::asio::awaitable<void> Serve(ResponseWriter& w, Request& req) const;

  // This table as a handler (the table must outlive the handler).
  Handler AsHandler() const;

 private:
  // Finds the handler for a clean path; copies it so the lock is not held while it runs.
  bool Find(std::string_view path, Handler* h, std::string* pattern) const;

  mutable std::shared_mutex mu_;
  std::map<std::string, Handler, std::less<>> routes_;
};

// The process-wide default route table: the login handlers' HTTP endpoints and the WebSocket
// endpoint "/" are entered here and both client HTTP listeners serve it.
Mux& DefaultMux();

// Writes a plain-text error reply ("404 page not found" style: the text and a line feed).
void Error(ResponseWriter& w, std::string_view text, http::status status);

}  // namespace brisend::httpserver
