// The HTTP route table.
#include "internal/httpserver/mux.h"

#include <boost/asio/use_awaitable.hpp>
#include <mutex>

#include "internal/httpserver/path.h"

namespace brisend::httpserver {

utils::Error Mux::Handle(std::string pattern, Handler handler) {
  if (pattern.empty() || pattern.front() != '/') return utils::Error("http: invalid pattern");
  if (!handler) return utils::Error("http: nil handler");
  std::unique_lock lk(mu_);
  if (routes_.contains(pattern)) return utils::Error("http: multiple registrations for " + pattern);
  routes_.emplace(std::move(pattern), std::move(handler));
  return {};
}

void Mux::Set(std::string pattern, Handler handler) {
  std::unique_lock lk(mu_);
  routes_.insert_or_assign(std::move(pattern), std::move(handler));
}

void Mux::Remove(std::string_view pattern) {
  std::unique_lock lk(mu_);
  if (auto it = routes_.find(pattern); it != routes_.end()) routes_.erase(it);
}

bool Mux::Find(std::string_view path, Handler* h, std::string* pattern) const {
  std::shared_lock lk(mu_);
  if (auto it = routes_.find(path); it != routes_.end()) {
    if (h) *h = it->second;
    if (pattern) *pattern = it->first;
    return true;
  }
  // Longest subtree pattern that prefixes the path. Candidates are the prefixes of path that
  // end in "/", tried from the longest down: a handful of map lookups.
  for (size_t n = path.size(); n > 0; --n) {
    if (path[n - 1] != '/') continue;
    if (auto it = routes_.find(path.substr(0, n)); it != routes_.end()) {
      if (h) *h = it->second;
      if (pattern) *pattern = it->first;
      return true;
    }
  }
  return false;
}

std::string Mux::Match(std::string_view path) const {
  std::string p;
  Find(path, nullptr, &p);
  return p;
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
  if (clean != target->path && req.method() != http::verb::connect) {
    Redirect(w, clean, target->raw_query);
    co_return;
  }
  bool to_slash = false;
  if (clean.back() != '/') {
    // "/tree" without a route of its own, while "/tree/" is one: redirect there.
    std::shared_lock lk(mu_);
    to_slash = !routes_.contains(clean) && routes_.contains(clean + "/");
  }
  if (to_slash) {
    Redirect(w, clean + "/", target->raw_query);
    co_return;
  }
  Handler h;
  if (!Find(clean, &h, nullptr)) {
    Error(w, "404 page not found", http::status::not_found);
    co_return;
  }
  co_await h(w, req);
}

Handler Mux::AsHandler() const {
  return [this](ResponseWriter& w, Request& req) { return Serve(w, req); };
}

Mux& DefaultMux() {
  static Mux* mux = new Mux();  // never destroyed: handlers may run during process exit
  return *mux;
}

}  // namespace brisend::httpserver
