// Stream over a TCP connection, on a strand of its own.
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include "libs/pactline/stream.h"

namespace pactline {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

void Stream::AsyncWaitRead(std::function<void()> done) {
  asio::co_spawn(GetExecutor(), WaitRead(),
                 asio::bind_cancellation_slot(readCancel_.slot(),
                                              [d = std::move(done)](std::exception_ptr) { d(); }));
}

namespace {

class TcpStream final : public Stream {
 public:
  explicit TcpStream(tcp::socket s) : st_(std::make_shared<State>(std::move(s))) {}
  ~TcpStream() override = default;

  asio::any_io_executor GetExecutor() override { return st_->sock.get_executor(); }

  asio::awaitable<void> WaitRead() override {
    boost::system::error_code ec;
    co_await st_->sock.async_wait(tcp::socket::wait_read,
                                  asio::redirect_error(asio::use_awaitable, ec));
  }

  void AsyncWaitRead(std::function<void()> done) override {
    st_->sock.async_wait(
        tcp::socket::wait_read,
        asio::bind_cancellation_slot(
            readCancel_.slot(), [d = std::move(done)](const boost::system::error_code&) { d(); }));
  }

  std::size_t ReadSome(std::span<std::uint8_t> buf, boost::system::error_code& ec) override {
    if (!st_->sock.is_open()) {
      ec = asio::error::bad_descriptor;
      return 0;
    }
    return st_->sock.read_some(asio::buffer(buf.data(), buf.size()), ec);
  }

  asio::awaitable<boost::system::error_code> WriteAll(std::span<const std::uint8_t> data) override {
    boost::system::error_code ec;
    co_await asio::async_write(st_->sock, asio::buffer(data.data(), data.size()),
                               asio::redirect_error(asio::use_awaitable, ec));
    co_return ec;
  }

  std::size_t TryWrite(std::span<const std::uint8_t> data, boost::system::error_code& ec) override {
    ec = {};
    if (!st_->sock.is_open()) {
      ec = asio::error::bad_descriptor;
      return 0;
    }
    std::size_t n = st_->sock.write_some(asio::buffer(data.data(), data.size()), ec);
    if (ec == asio::error::would_block || ec == asio::error::try_again) ec = {};
    return ec ? 0 : n;
  }

  void Close() override {
    asio::post(st_->sock.get_executor(), [st = st_] {
      boost::system::error_code ec;
      st->sock.shutdown(tcp::socket::shutdown_both, ec);
      st->sock.close(ec);
    });
  }

  std::string RemoteAddress() const override {
    const auto& ep = st_->peer;
    if (ep.port() == 0 && ep.address().is_unspecified()) return {};
    auto a = ep.address();
    if (a.is_v6() && a.to_v6().is_v4_mapped()) {
      a = asio::ip::make_address_v4(asio::ip::v4_mapped, a.to_v6());
    }
    if (a.is_v6()) return "[" + a.to_string() + "]:" + std::to_string(ep.port());
    return a.to_string() + ":" + std::to_string(ep.port());
  }

 private:
  struct State {
    explicit State(tcp::socket s) : sock(rehome(std::move(s))) {
      boost::system::error_code ec;
      peer = sock.remote_endpoint(ec);
      sock.non_blocking(true, ec);
      sock.set_option(tcp::no_delay(true), ec);
    }
    // Moves the connection onto a strand, so this stream's operations never run together.
    static tcp::socket rehome(tcp::socket s) {
      boost::system::error_code ec;
      auto strand = asio::make_strand(s.get_executor());
      if (!s.is_open()) return tcp::socket(strand);
      auto proto = s.local_endpoint(ec).protocol();
      if (ec) return s;
      auto fd = s.release(ec);
      if (ec) return s;
      return tcp::socket(strand, proto, fd);
    }
    tcp::socket sock;
    tcp::endpoint peer;
  };
  std::shared_ptr<State> st_;
};

}  // namespace

std::unique_ptr<Stream> NewTcpStream(tcp::socket sock) {
  return std::make_unique<TcpStream>(std::move(sock));
}

}  // namespace pactline
