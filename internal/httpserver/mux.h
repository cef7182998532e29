// The HTTP route table. Matching, on the decoded, cleaned request path:
//   - a pattern not ending in "/" matches that path exactly;
//   - a pattern ending in "/" matches every path below it (its subtree); the longest wins;
//   - so "/" catches every path nothing else matches.
// A path that is not clean ("/a/../b", "//x") is redirected (301) to its clean form; a path
// "/tree" with no route of its own, when "/tree/" is a route, is redirected to "/tree/";
// no match gives 404 "404 page not found".
#pragma once

#include <atomic>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>
#include <string_view>

#include "internal/httpserver/handler.h"
#include "libs/utils/error.h"

namespace brisend::httpserver {

class Mux {
 public:
  Mux();
  ~Mux();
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
  using Routes = std::map<std::string, Handler, std::less<>>;
  // The route of a clean path (exact, else the longest subtree pattern), or end().
  static Routes::const_iterator Find(const Routes& routes, std::string_view path);
  // Publishes a changed copy of the table. Under mu_.
  void publish(Routes next);

  // Requests read the current table with one load and no lock: a change publishes a new
  // table and keeps the old ones (requests may still be running their handlers) until the
  // table itself goes. Changes are rare (start-up, tests).
  std::atomic<const Routes*> current_;
  std::mutex mu_;  // writers
  std::vector<std::unique_ptr<const Routes>> tables_;
};

// The process-wide default route table: the login handlers' HTTP endpoints and the WebSocket
// endpoint "/" are entered here and both client HTTP listeners serve it.
Mux& DefaultMux();

// Writes a plain-text error reply ("404 page not found" style: the text and a line feed).
void Error(ResponseWriter& w, std::string_view text, http::status status);

}  // namespace brisend::httpserver
