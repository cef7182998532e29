// The stub server: one Asio thread, one coroutine per connection, Beast for HTTP/1.1.
#include "testkit/httpstub/httpstub.h"

#include <boost/asio.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <condition_variable>
#include <map>
#include <mutex>
#include <thread>

namespace testkit {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;

namespace {
bool IEq(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (std::tolower(static_cast<unsigned char>(a[i])) !=
        std::tolower(static_cast<unsigned char>(b[i])))
      return false;
  }
  return true;
}
}  // namespace

std::string LoggedRequest::Header(std::string_view name) const {
  for (const auto& [k, v] : headers) {
    if (IEq(k, name)) return v;
  }
  return {};
}
bool LoggedRequest::Has(std::string_view name) const {
  for (const auto& [k, v] : headers) {
    if (IEq(k, name)) return true;
  }
  return false;
}

struct Script {
  std::vector<StubReply> seq;
  size_t next = 0;
  std::function<StubReply(const LoggedRequest&)> fn;
};

struct HttpStub::Impl {
  Options opt;
  asio::io_context io{1};
  std::optional<asio::ssl::context> ssl;
  tcp::acceptor acceptor{io};
  std::thread thread;
  uint16_t port = 0;

  mutable std::mutex mu;
  mutable std::condition_variable cv;
  std::map<std::string, Script> scripts;
  StubReply fallback{404, {}, "", {}, false, false};
  std::function<StubReply(const LoggedRequest&)> fallbackFn;
  std::vector<LoggedRequest> log;

  StubReply Pick(const LoggedRequest& req) {
    std::lock_guard lk(mu);
    auto it = scripts.find(req.path);
    if (it == scripts.end()) return fallbackFn ? fallbackFn(req) : fallback;
    Script& s = it->second;
    if (s.fn) return s.fn(req);
    if (s.seq.empty()) return fallback;
    StubReply r = s.seq[std::min(s.next, s.seq.size() - 1)];
    ++s.next;
    return r;
  }

  void Record(LoggedRequest r) {
    {
      std::lock_guard lk(mu);
      log.push_back(std::move(r));
    }
    cv.notify_all();
  }

  template <class Stream>
  asio::awaitable<void> Serve(Stream& stream) {
    beast::flat_buffer buf;
    for (;;) {
      http::request_parser<http::string_body> parser;
      parser.body_limit(64 << 20);
      parser.header_limit(1 << 20);
      auto [ec, n] =
          co_await http::async_read(stream, buf, parser, asio::as_tuple(asio::use_awaitable));
      (void)n;
      if (ec) co_return;
      auto& msg = parser.get();
      LoggedRequest req;
      req.method = std::string(msg.method_string());
      req.target = std::string(msg.target());
      auto q = req.target.find('?');
      req.path = req.target.substr(0, q);
      if (q != std::string::npos) req.query = req.target.substr(q + 1);
      for (const auto& f : msg)
        req.headers.emplace_back(std::string(f.name_string()), std::string(f.value()));
      req.body = msg.body();
      req.chunked = msg.chunked();
      bool keep = msg.keep_alive();
      StubReply reply = Pick(req);
      Record(req);
      if (reply.hang) {
        asio::steady_timer t(io, std::chrono::hours(24));
        co_await t.async_wait(asio::as_tuple(asio::use_awaitable));
        co_return;
      }
      if (reply.drop) co_return;
      if (reply.delay.count() > 0) {
        asio::steady_timer t(io, reply.delay);
        co_await t.async_wait(asio::as_tuple(asio::use_awaitable));
      }
      if (reply.truncate) {
        std::string raw = "HTTP/1.1 " + std::to_string(reply.status) + " X\r\n";
        for (const auto& [k, v] : reply.headers) raw += k + ": " + v + "\r\n";
        raw += "Content-Length: " + std::to_string(reply.body.size()) +
               "\r\nConnection: close\r\n\r\n";
        raw += reply.body.substr(0, reply.body.size() / 2);
        co_await asio::async_write(stream, asio::buffer(raw), asio::as_tuple(asio::use_awaitable));
        co_return;
      }
      http::response<http::string_body> res;
      res.version(11);
      res.result(static_cast<unsigned>(reply.status));
      for (const auto& [k, v] : reply.headers) res.set(k, v);
      res.body() = reply.body;
      res.prepare_payload();
      if (req.method == "HEAD") res.body().clear();  // keep the announced length
      res.keep_alive(keep);
      http::serializer<false, http::string_body> sr(res);
      if (req.method == "HEAD") sr.split(true);
      auto [wec, wn] =
          req.method == "HEAD"
              ? co_await http::async_write_header(stream, sr, asio::as_tuple(asio::use_awaitable))
              : co_await http::async_write(stream, sr, asio::as_tuple(asio::use_awaitable));
      (void)wn;
      if (wec || !keep) co_return;
    }
  }

  asio::awaitable<void> Conn(tcp::socket sock) {
    if (!ssl) {
      co_await Serve(sock);
      beast::error_code ec;
      sock.shutdown(tcp::socket::shutdown_both, ec);
      co_return;
    }
    asio::ssl::stream<tcp::socket> s(std::move(sock), *ssl);
    auto [ec] = co_await s.async_handshake(asio::ssl::stream_base::server,
                                           asio::as_tuple(asio::use_awaitable));
    if (ec) co_return;
    co_await Serve(s);
    auto [sec] = co_await s.async_shutdown(asio::as_tuple(asio::use_awaitable));
    (void)sec;
  }

  asio::awaitable<void> Accept() {
    for (;;) {
      auto [ec, sock] = co_await acceptor.async_accept(asio::as_tuple(asio::use_awaitable));
      if (ec) {
        if (ec == asio::error::operation_aborted || !acceptor.is_open()) co_return;
        continue;
      }
      asio::co_spawn(io, Conn(std::move(sock)), asio::detached);
    }
  }
};

HttpStub::HttpStub() : HttpStub(Options{}) {}

HttpStub::HttpStub(Options opt) : impl_(std::make_unique<Impl>()) {
  impl_->opt = std::move(opt);
  if (impl_->opt.tls) {
    impl_->ssl.emplace(asio::ssl::context::tls_server);
    auto [cert, key] = TestCA::Issue(impl_->opt.cert_names, impl_->opt.untrusted_cert);
    impl_->ssl->use_certificate_chain(asio::buffer(cert));
    impl_->ssl->use_private_key(asio::buffer(key), asio::ssl::context::pem);
  }
  tcp::endpoint ep(asio::ip::make_address("127.0.0.1"), 0);
  impl_->acceptor.open(ep.protocol());
  impl_->acceptor.set_option(tcp::acceptor::reuse_address(true));
  impl_->acceptor.bind(ep);
  impl_->acceptor.listen();
  impl_->port = impl_->acceptor.local_endpoint().port();
  asio::co_spawn(impl_->io, impl_->Accept(), asio::detached);
  impl_->thread = std::thread([this] { impl_->io.run(); });
}

HttpStub::~HttpStub() {
  asio::post(impl_->io, [this] {
    beast::error_code ec;
    impl_->acceptor.close(ec);
  });
  impl_->io.stop();
  if (impl_->thread.joinable()) impl_->thread.join();
}

uint16_t HttpStub::Port() const {
  return impl_->port;
}
std::string HttpStub::HostPort() const {
  return "127.0.0.1:" + std::to_string(impl_->port);
}
std::string HttpStub::BaseURL() const {
  return std::string(impl_->opt.tls ? "https://" : "http://") + HostPort();
}
std::string HttpStub::URL(std::string_view p) const {
  return BaseURL() + std::string(p);
}

void HttpStub::Set(const std::string& path, StubReply reply) {
  SetSequence(path, {std::move(reply)});
}
void HttpStub::SetSequence(const std::string& path, std::vector<StubReply> replies) {
  std::lock_guard lk(impl_->mu);
  impl_->scripts[path] = Script{std::move(replies), 0, nullptr};
}
void HttpStub::SetHandler(const std::string& path,
                          std::function<StubReply(const LoggedRequest&)> fn) {
  std::lock_guard lk(impl_->mu);
  impl_->scripts[path] = Script{{}, 0, std::move(fn)};
}
void HttpStub::SetDefault(StubReply reply) {
  std::lock_guard lk(impl_->mu);
  impl_->fallback = std::move(reply);
  impl_->fallbackFn = nullptr;
}
void HttpStub::SetDefaultHandler(std::function<StubReply(const LoggedRequest&)> fn) {
  std::lock_guard lk(impl_->mu);
  impl_->fallbackFn = std::move(fn);
}
std::vector<LoggedRequest> HttpStub::Requests() const {
  std::lock_guard lk(impl_->mu);
  return impl_->log;
}
size_t HttpStub::Count(std::string_view path) const {
  std::lock_guard lk(impl_->mu);
  size_t n = 0;
  for (const auto& r : impl_->log) n += r.path == path;
  return n;
}
bool HttpStub::WaitForRequests(size_t n, std::chrono::milliseconds limit) const {
  std::unique_lock lk(impl_->mu);
  return impl_->cv.wait_for(lk, limit, [&] { return impl_->log.size() >= n; });
}
void HttpStub::ClearLog() {
  std::lock_guard lk(impl_->mu);
  impl_->log.clear();
}

}  // namespace testkit
