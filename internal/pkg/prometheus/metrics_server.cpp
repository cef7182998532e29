// A minimal HTTP/1.1 listener for the metrics page, on Beast with Asio coroutines.
#include "internal/pkg/prometheus/metrics_server.h"

#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <chrono>
#include <mutex>

namespace brisend::prometheus {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;

namespace {
constexpr auto kIdleTimeout = std::chrono::seconds(30);
constexpr size_t kHeaderLimit = 8 * 1024;
constexpr size_t kBodyLimit = 4 * 1024;
}  // namespace

struct MetricsServer::Impl : std::enable_shared_from_this<MetricsServer::Impl> {
  Impl(asio::any_io_executor ex, const Metrics& m, int maxConn)
      : acceptor(ex), metrics(m), maxConnections(maxConn) {}

  tcp::acceptor acceptor;
  const Metrics& metrics;
  const int maxConnections;
  std::atomic<int> connections{0};
  uint16_t port = 0;

  asio::awaitable<void> AcceptLoop() {
    auto self = shared_from_this();
    for (;;) {
      auto [ec, sock] = co_await acceptor.async_accept(asio::as_tuple(asio::use_awaitable));
      if (ec) {
        if (ec == asio::error::operation_aborted || !acceptor.is_open()) co_return;
        continue;  // a failed accept (e.g. out of descriptors) ends only that connection
      }
      if (connections.load() >= maxConnections) {
        beast::error_code ignored;
        sock.close(ignored);
        continue;
      }
      connections.fetch_add(1);
      asio::co_spawn(acceptor.get_executor(), Session(std::move(sock)), asio::detached);
    }
  }

  asio::awaitable<void> Session(tcp::socket sock) {
    auto self = shared_from_this();
    beast::tcp_stream stream(std::move(sock));
    beast::flat_buffer buf(kHeaderLimit + kBodyLimit);
    for (;;) {
      http::request_parser<http::string_body> parser;
      parser.header_limit(kHeaderLimit);
      parser.body_limit(kBodyLimit);
      stream.expires_after(kIdleTimeout);
      auto [ec, n] =
          co_await http::async_read(stream, buf, parser, asio::as_tuple(asio::use_awaitable));
      (void)n;
      if (ec) {
        if (ec != http::error::end_of_stream && ec != asio::error::eof &&
            ec != beast::error::timeout && ec != asio::error::operation_aborted &&
            ec != asio::error::connection_reset) {
          http::response<http::string_body> bad{http::status::bad_request, 11};
          bad.set(http::field::content_type, "text/plain; charset=utf-8");
          bad.body() = "400 Bad Request";
          bad.keep_alive(false);
          bad.prepare_payload();
          stream.expires_after(kIdleTimeout);
          co_await http::async_write(stream, bad, asio::as_tuple(asio::use_awaitable));
        }
        break;
      }
      const auto& req = parser.get();
      std::string_view target(req.target().data(), req.target().size());
      if (auto q = target.find('?'); q != std::string_view::npos) target = target.substr(0, q);

      http::response<http::string_body> res;
      res.version(req.version());
      res.keep_alive(req.keep_alive());
      if (target == "/metrics") {
        res.result(http::status::ok);
        res.set(http::field::content_type, "text/plain; version=0.0.4; charset=utf-8");
        res.body() = metrics.Scrape();
      } else {
        res.result(http::status::not_found);
        res.set(http::field::content_type, "text/plain; charset=utf-8");
        res.body() = "404 page not found\n";
      }
      res.prepare_payload();
      if (req.method() == http::verb::head) res.body().clear();  // keeps Content-Length
      stream.expires_after(kIdleTimeout);
      auto [wec, wn] = co_await http::async_write(stream, res, asio::as_tuple(asio::use_awaitable));
      (void)wn;
      if (wec || !res.keep_alive()) break;
    }
    beast::error_code ignored;
    stream.socket().shutdown(tcp::socket::shutdown_both, ignored);
    stream.socket().close(ignored);
    connections.fetch_sub(1);
  }
};

utils::Result<std::shared_ptr<MetricsServer>> MetricsServer::Start(asio::any_io_executor ex,
                                                                   const Metrics& metrics,
                                                                   Options opt) {
  auto impl = std::make_shared<Impl>(ex, metrics, opt.maxConnections);
  beast::error_code ec;
  const auto addr = asio::ip::make_address(opt.address, ec);
  if (ec) return utils::Error("metrics listener: bad address " + opt.address);
  const tcp::endpoint ep(addr, opt.port);
  impl->acceptor.open(ep.protocol(), ec);
  if (!ec) impl->acceptor.set_option(asio::socket_base::reuse_address(true), ec);
  if (!ec) impl->acceptor.bind(ep, ec);
  if (!ec) impl->acceptor.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) return utils::Error("metrics listener: " + ec.message());
  impl->port = impl->acceptor.local_endpoint(ec).port();
  asio::co_spawn(ex, impl->AcceptLoop(), asio::detached);
  return std::shared_ptr<MetricsServer>(new MetricsServer(std::move(impl)));
}

uint16_t MetricsServer::Port() const {
  return impl_->port;
}

void MetricsServer::Stop() {
  asio::post(impl_->acceptor.get_executor(), [impl = impl_] {
    beast::error_code ignored;
    impl->acceptor.close(ignored);
  });
}

MetricsServer::~MetricsServer() = default;

utils::Error ServeDefault(asio::any_io_executor ex) {
  auto s = MetricsServer::Start(std::move(ex), Metrics::Default());
  if (!s) return s.error();
  // The listener lives until the process ends.
  static std::shared_ptr<MetricsServer>* keep = new std::shared_ptr<MetricsServer>();
  *keep = std::move(s).value();
  return {};
}

utils::Error Init(asio::any_io_executor ex, std::string_view ns, std::string_view subsystem,
                  std::string_view mode, bool open) {
  utils::Error err = Init(ns, subsystem, mode, open);
  static std::once_flag served;
  std::call_once(served, [&] { (void)ServeDefault(ex); });
  return err;
}

}  // namespace brisend::prometheus
