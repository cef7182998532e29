// The HTTP route table.
#include "internal/httpserver/mux.h"

#include <boost/asio/use_awaitable.hpp>
#include <mutex>

#include "internal/httpserver/path.h"

namespace brisend::httpserver {

Mux::Mux() {
  // An empty table is published at once, so readers can dereference current_ without a null check.
  tables_.push_back(std::make_unique<const Routes>());
  current_.store(tables_.back().get(), std::memory_order_release);
}

Mux::~Mux() = default;

void Mux::publish(Routes next) {
  // The table is stored before its pointer is published, so current_ never refers to an unowned
  // table. Growing the vector moves only the unique_ptrs, not the tables. The release store pairs
  // with the acquire loads in Match and Serve, which then see a fully built map.
  tables_.push_back(std::make_unique<const Routes>(std::move(next)));
  current_.store(tables_.back().get(), std::memory_order_release);
}

utils::Error Mux::Handle(std::string pattern, Handler handler) {
  if (pattern.empty() || pattern.front() != '/') return utils::Error("http: invalid pattern");
  if (!handler) return utils::Error("http: nil handler");
  // The lock covers copy, change and publish together; two writers copying the same table would
  // otherwise lose one of the routes. It also makes the relaxed load below sufficient.
  std::lock_guard lk(mu_);
  Routes next = *current_.load(std::memory_order_relaxed);
  if (next.contains(pattern)) return utils::Error("http: multiple registrations for " + pattern);
  next.emplace(std::move(pattern), std::move(handler));
  publish(std::move(next));
  return {};
}

void Mux::Set(std::string pattern, Handler handler) {
  std::lock_guard lk(mu_);
  Routes next = *current_.load(std::memory_order_relaxed);
  next.insert_or_assign(std::move(pattern), std::move(handler));
  publish(std::move(next));
}

void Mux::Remove(std::string_view pattern) {
  std::lock_guard lk(mu_);
  Routes next = *current_.load(std::memory_order_relaxed);
  auto it = next.find(pattern);
  // Returning before publish avoids keeping another identical table for the life of the Mux.
  if (it == next.end()) return;
  next.erase(it);
  publish(std::move(next));
}

Mux::Routes::const_iterator Mux::Find(const Routes& routes, std::string_view path) {
  if (auto it = routes.find(path); it != routes.end()) return it;
  // Longest subtree pattern that prefixes the path. Candidates are the prefixes of path that
  // end in "/", tried from the longest down: a handful of map lookups.
  for (size_t n = path.size(); n > 0; --n) {
    // For "/a/b/c/d" the lookups are "/a/b/c/", "/a/b/", "/a/" and "/", and the first hit is the
    // longest pattern.
    if (path[n - 1] != '/') continue;
    if (auto it = routes.find(path.substr(0, n)); it != routes.end()) return it;
  }
  return routes.end();
}

std::string Mux::Match(std::string_view path) const {
  const Routes& routes = *current_.load(std::memory_order_acquire);
  auto it = Find(routes, path);
  return it == routes.end() ? std::string() : it->first;
}

void Error(ResponseWriter& w, std::string_view text, http::status status) {
  auto& res = w.Res();
  res.result(status);
  res.set(http::field::content_type, "text/plain; charset=utf-8");
  res.set("X-Content-Type-Options", "nosniff");
  res.body().assign(text);
  res.body().push_back('\n');
}

namespace {

void Redirect(ResponseWriter& w, const std::string& path, const std::string& raw_query) {
  std::string loc = path;
  if (!raw_query.empty()) loc.append("?").append(raw_query);
  auto& res = w.Res();
  res.result(http::status::moved_permanently);
  res.set(http::field::location, loc);
  // Only GET and HEAD get the small HTML body; other methods receive just the status and the
  // Location header.
  if (w.Req().method() == http::verb::get || w.Req().method() == http::verb::head) {
    res.set(http::field::content_type, "text/html; charset=utf-8");
    res.body() = "<a href=\"" + loc + "\">Moved Permanently</a>.\n\n";
  }
}

}  // namespace

boost::asio::awaitable<void> Mux::Serve(ResponseWriter& w, Request& req) const {
  auto target = ParseTarget(std::string_view(req.target().data(), req.target().size()));
  if (!target) {
    Error(w, "400 Bad Request", http::status::bad_request);
    co_return;
  }
  // Handled before cleaning and lookup, because "*" is not a path and must not reach the "/"
  // route.
  if (target->path == "*") {
    // "OPTIONS *" and the like: nothing here serves the server as a whole.
    if (req.method() == http::verb::options) {
      w.Res().set(http::field::content_length, "0");
    } else {
      Error(w, "400 Bad Request", http::status::bad_request);
    }
    co_return;
  }
  std::string clean = CleanPath(target->path);
  // CONNECT is never redirected for an unclean path; it goes on to the lookup with the cleaned
  // one.
  if (clean != target->path && req.method() != http::verb::connect) {
    Redirect(w, clean, target->raw_query);
    co_return;
  }
  // One load serves the whole request, so the lookups and the handler come from the same table
  // even if a change is published meanwhile.
  const Routes& routes = *current_.load(std::memory_order_acquire);
  auto it = routes.find(clean);
  if (it == routes.end()) {
    // This must precede the subtree search: with a "/" route present, Find would match "/tree"
    // there and the redirect to "/tree/" would never happen.
    if (clean.back() != '/' && routes.contains(clean + "/")) {
      // "/tree" without a route of its own, while "/tree/" is one: redirect there.
      Redirect(w, clean + "/", target->raw_query);
      co_return;
    }
    it = Find(routes, clean);
  }
  if (it == routes.end()) {
    Error(w, "404 page not found", http::status::not_found);
    co_return;
  }
  // The table stays alive as long as the Mux, so the handler runs from it uncopied.
  co_await it->second(w, req);
}

Handler Mux::AsHandler() const {
  // Captures only the pointer, so routes added to this Mux later are served through the handler
  // too.
  return [this](ResponseWriter& w, Request& req) { return Serve(w, req); };
}

Mux& DefaultMux() {
  static Mux* mux = new Mux();  // never destroyed: handlers may run during process exit
  return *mux;
}

}  // namespace brisend::httpserver
