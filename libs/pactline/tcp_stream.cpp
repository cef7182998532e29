// Stream over a TCP connection, on a strand of its own.
#include <boost/asio/bind_allocator.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include <array>
#include <cstring>
#include <utility>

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

// Allocates exactly what is asked with operator new. The pending wait of an idle connection
// is held for as long as the connection is idle; from Asio's per-thread recycling cache it
// would often take a block left by a larger operation (an accept, a coroutine step) and keep
// that whole block for the connection's life.
template <class T>
struct ExactAllocator {
  using value_type = T;
  ExactAllocator() noexcept = default;
  template <class U>
  ExactAllocator(const ExactAllocator<U>&) noexcept {}
  T* allocate(std::size_t n) { return static_cast<T*>(::operator new(n * sizeof(T))); }
  void deallocate(T* p, std::size_t) noexcept { ::operator delete(p); }
  template <class U>
  bool operator==(const ExactAllocator<U>&) const noexcept {
    return true;
  }
};

// Inner: the executor under the connection's strand. The io_context's own executor type
// when the socket has one (the usual case): its strand is a third of the size of a strand
// over a type-erased executor, and each pending operation keeps a copy of it.
template <class Inner>
class TcpStream final : public Stream {
 public:
  TcpStream(tcp::socket s, const Inner& inner)
      : st_(std::make_shared<State>(std::move(s), inner)) {}
  ~TcpStream() override = default;

  // Made on each call: a strand over the io_context's executor fits inside any_io_executor
  // without a heap block, so the stream keeps no wrapped copy (the type-erased fallback
  // pays a small block per call).
  asio::any_io_executor GetExecutor() override { return st_->sock.get_executor(); }

  asio::awaitable<void> WaitRead() override {
    if (st_->headLen > 0 || st_->headErr) co_return;
    boost::system::error_code ec;
    co_await st_->sock.async_wait(tcp::socket::wait_read,
                                  asio::redirect_error(asio::use_awaitable, ec));
  }

  // The wait is a receive into the stream's few-byte head buffer rather than a readiness
  // wait: the reactor then needs no re-arming call per wait, and a short message (a
  // heartbeat) arrives whole in the wait itself. ReadSome hands the head bytes out first.
  void AsyncWaitRead(std::function<void()> done) override {
    if (st_->headLen > 0 || st_->headErr) {
      asio::post(st_->sock.get_executor(), std::move(done));
      return;
    }
    st_->sock.async_receive(
        asio::buffer(st_->head),
        asio::bind_allocator(
            ExactAllocator<void>(),
            asio::bind_cancellation_slot(readCancel_.slot(),
                                         [st = st_, d = std::move(done)](
                                             const boost::system::error_code& ec, std::size_t n) {
                                           st->headLen = static_cast<std::uint8_t>(n);
                                           // A receive that did not fill the head found no more
                                           // bytes waiting.
                                           st->headShort = n < st->head.size();
                                           if (ec && ec != asio::error::operation_aborted)
                                             st->headErr = ec;
                                           d();
                                         })));
  }

  std::size_t ReadSome(std::span<std::uint8_t> buf, boost::system::error_code& ec) override {
    ec = {};
    std::size_t got = 0;
    bool drained = false;
    if (st_->headLen > 0 && !buf.empty()) {
      drained = std::exchange(st_->headShort, false);
      got = std::min<std::size_t>(st_->headLen, buf.size());
      std::memcpy(buf.data(), st_->head.data(), got);
      std::memmove(st_->head.data(), st_->head.data() + got, st_->headLen - got);
      st_->headLen = static_cast<std::uint8_t>(st_->headLen - got);
    }
    if (got == 0 && st_->headErr) {
      ec = std::exchange(st_->headErr, {});
      return 0;
    }
    if (!st_->sock.is_open()) {
      if (got == 0) ec = asio::error::bad_descriptor;
      return got;
    }
    if (got < buf.size() && !(drained && st_->headLen == 0)) {
      boost::system::error_code rec;
      std::size_t n = st_->sock.read_some(asio::buffer(buf.data() + got, buf.size() - got), rec);
      if (rec == asio::error::would_block || rec == asio::error::try_again) {
        if (got == 0) ec = rec;
      } else if (rec) {
        // Bytes first; the failure shows on the next call.
        if (got == 0) {
          ec = rec;
        } else {
          st_->headErr = rec;
        }
      } else {
        got += n;
      }
    }
    return got;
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
  // The socket's executor is the strand itself, not the strand inside an any_io_executor:
  // each pending operation then keeps a plain strand copy instead of a wrapper allocated on
  // the heap, which an idle connection would hold and every operation would pay for.
  using StrandSocket = asio::basic_stream_socket<tcp, asio::strand<Inner>>;

  struct State {
    State(tcp::socket s, const Inner& inner) : sock(rehome(std::move(s), inner)) {
      boost::system::error_code ec;
      peer = sock.remote_endpoint(ec);
      sock.non_blocking(true, ec);
      sock.set_option(tcp::no_delay(true), ec);
    }
    // Moves the connection onto a strand, so this stream's operations never run together.
    // A connection that cannot be moved is dropped (the stream then reports it closed).
    static StrandSocket rehome(tcp::socket s, const Inner& inner) {
      boost::system::error_code ec;
      auto strand = asio::make_strand(inner);
      if (!s.is_open()) return StrandSocket(strand);
      auto proto = s.local_endpoint(ec).protocol();
      if (ec) return StrandSocket(strand);
      auto fd = s.release(ec);
      if (ec) return StrandSocket(strand);
      return StrandSocket(strand, proto, fd);
    }
    StrandSocket sock;
    tcp::endpoint peer;
    // Bytes the last wait received and ReadSome has not handed out yet, and a failure that
    // waits for its turn behind them. Strand only.
    std::array<std::uint8_t, 16> head{};
    std::uint8_t headLen = 0;
    bool headShort = false;
    boost::system::error_code headErr;
  };
  std::shared_ptr<State> st_;
};

}  // namespace

std::unique_ptr<Stream> NewTcpStream(tcp::socket sock) {
  using IoExecutor = asio::io_context::executor_type;
  if (const auto* io = sock.get_executor().target<IoExecutor>()) {
    IoExecutor inner = *io;
    return std::make_unique<TcpStream<IoExecutor>>(std::move(sock), inner);
  }
  asio::any_io_executor inner = sock.get_executor();
  return std::make_unique<TcpStream<asio::any_io_executor>>(std::move(sock), inner);
}

}  // namespace pactline
