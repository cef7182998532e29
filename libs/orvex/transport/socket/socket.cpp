// TCP transport on Asio.
#include "libs/orvex/transport/socket/socket.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include "libs/orvex/tables.h"

namespace asio = boost::asio;
using asio::ip::tcp;

namespace orvex::socket {
namespace {

utils::Error NetError(const boost::system::error_code& ec) {
  if (ec == asio::error::eof || ec == asio::error::operation_aborted ||
      ec == asio::error::bad_descriptor)
    return ErrEOF();
  return utils::Error(ec.message());
}

std::string EndpointText(const tcp::endpoint& ep) {
  auto a = ep.address();
  return (a.is_v6() ? "[" + a.to_string() + "]" : a.to_string()) + ":" + std::to_string(ep.port());
}

}  // namespace

bool SplitHostPort(const std::string& addr, std::string& host, std::string& port) {
  if (!addr.empty() && addr[0] == '[') {
    auto close = addr.find(']');
    if (close == std::string::npos || close + 1 >= addr.size() || addr[close + 1] != ':')
      return false;
    host = addr.substr(1, close - 1);
    port = addr.substr(close + 2);
  } else {
    auto colon = addr.rfind(':');
    if (colon == std::string::npos || addr.find(':') != colon) return false;
    host = addr.substr(0, colon);
    port = addr.substr(colon + 1);
  }
  return !port.empty();
}

Socket::Socket(const asio::any_io_executor& ex) : ex_(ex) {}
Socket::Socket(const asio::any_io_executor& ex, tcp::socket s)
    : ex_(ex), conn_(std::make_shared<tcp::socket>(std::move(s))) {
  boost::system::error_code ec;
  conn_->set_option(tcp::no_delay(true), ec);
  auto l = conn_->local_endpoint(ec);
  if (!ec) local_ = EndpointText(l);
  auto r = conn_->remote_endpoint(ec);
  if (!ec) remote_ = EndpointText(r);
}

Socket::~Socket() {
  if (conn_) {
    boost::system::error_code ec;
    conn_->close(ec);
  }
}

utils::Error Socket::Close() {
  if (!conn_) return {};
  // The socket belongs to its executor: close it there, so a blocked Read or Write ends.
  asio::post(ex_, [c = conn_] {
    boost::system::error_code ec;
    c->shutdown(tcp::socket::shutdown_both, ec);
    c->close(ec);
  });
  return {};
}

asio::awaitable<utils::Error> Socket::Dial(std::string network, std::string address) {
  if (network != "tcp" && network != "tcp4" && network != "tcp6")
    co_return utils::Error("dial " + network + ": unknown network " + network);
  std::string host, port;
  if (!SplitHostPort(address, host, port))
    co_return utils::Error("dial tcp " + address + ": address " + address +
                           ": missing port in address");
  tcp::resolver res(ex_);
  auto [rec, eps] = co_await res.async_resolve(host, port, asio::as_tuple(asio::use_awaitable));
  if (rec) co_return utils::Error("dial tcp " + address + ": " + rec.message());
  auto s = std::make_shared<tcp::socket>(ex_);
  auto [cec, ep] = co_await asio::async_connect(*s, eps, asio::as_tuple(asio::use_awaitable));
  if (cec) co_return utils::Error("dial tcp " + address + ": " + cec.message());
  boost::system::error_code ec;
  s->set_option(tcp::no_delay(true), ec);
  auto l = s->local_endpoint(ec);
  if (!ec) local_ = EndpointText(l);
  remote_ = EndpointText(ep);
  conn_ = std::move(s);
  co_return utils::Error();
}

std::string Socket::LocalAddr() const {
  return local_;
}
std::string Socket::RemoteAddr() const {
  return remote_;
}

asio::awaitable<utils::Result<std::size_t>> Socket::Read(std::span<uint8_t> b) {
  if (!conn_) co_return ErrEOF();
  auto c = conn_;
  auto [ec, n] = co_await c->async_read_some(asio::buffer(b.data(), b.size()),
                                             asio::as_tuple(asio::use_awaitable));
  if (n > 0) co_return n;
  if (ec) co_return NetError(ec);
  co_return std::size_t{0};
}

asio::awaitable<utils::Result<std::size_t>> Socket::Write(std::span<const uint8_t> b) {
  if (!conn_) co_return utils::Error("write: not connected");
  auto c = conn_;
  auto [ec, n] = co_await asio::async_write(*c, asio::buffer(b.data(), b.size()),
                                            asio::as_tuple(asio::use_awaitable));
  if (ec) co_return utils::Error("write tcp " + remote_ + ": " + ec.message());
  co_return n;
}

utils::Error ServerSocket::Listen(std::string network, std::string address) {
  if (network != "tcp" && network != "tcp4" && network != "tcp6")
    return utils::Error("listen " + network + ": unknown network " + network);
  std::string host, port;
  if (!SplitHostPort(address, host, port))
    return utils::Error("listen tcp " + address + ": missing port in address");
  boost::system::error_code ec;
  auto addr = host.empty() ? asio::ip::address_v4::any() : asio::ip::make_address(host, ec);
  if (ec) return utils::Error("listen tcp " + address + ": " + ec.message());
  int p = 0;
  try {
    p = std::stoi(port);
  } catch (...) {
    return utils::Error("listen tcp " + address + ": invalid port");
  }
  if (p < 0 || p > 65535) return utils::Error("listen tcp " + address + ": invalid port");
  auto ln = std::make_shared<tcp::acceptor>(ex_);
  tcp::endpoint ep(addr, static_cast<uint16_t>(p));
  ln->open(ep.protocol(), ec);
  if (!ec) ln->set_option(tcp::acceptor::reuse_address(true), ec);
  if (!ec) ln->bind(ep, ec);
  if (!ec) ln->listen(asio::socket_base::max_listen_connections, ec);
  if (ec) return utils::Error("listen tcp " + address + ": " + ec.message());
  ln_ = std::move(ln);
  return {};
}

uint16_t ServerSocket::Port() const {
  boost::system::error_code ec;
  return ln_ ? ln_->local_endpoint(ec).port() : 0;
}

asio::awaitable<utils::Result<std::unique_ptr<Transporter>>> ServerSocket::Accept() {
  if (!ln_) co_return utils::Error("accept: not listening");
  auto ln = ln_;
  auto [ec, s] = co_await ln->async_accept(asio::as_tuple(asio::use_awaitable));
  if (ec) co_return utils::Error("accept tcp: " + ec.message());
  std::unique_ptr<Transporter> t = std::make_unique<Socket>(ex_, std::move(s));
  co_return t;
}

utils::Error ServerSocket::Close() {
  if (!ln_) return {};
  asio::post(ex_, [l = ln_] {
    boost::system::error_code ec;
    l->close(ec);
  });
  return {};
}

utils::Error Register() {
  return orvex::RegisterTransporter(
      kTransporterName,
      [](const asio::any_io_executor& ex) { return std::make_unique<Socket>(ex); },
      [](const asio::any_io_executor& ex) { return std::make_unique<ServerSocket>(ex); });
}

}  // namespace orvex::socket
