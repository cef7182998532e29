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

#include <algorithm>
#include <array>
#include <atomic>
#include <cstring>
#include <utility>
#include <vector>

#include "libs/asio_impl/loops.h"
#include "libs/pactline/strands.h"
#include "libs/pactline/stream.h"

namespace pactline {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

void Stream::AsyncWaitRead(std::shared_ptr<ReadWaiter> w, asio::cancellation_slot cancel) {
  asio::co_spawn(GetExecutor(), WaitRead(),
                 asio::bind_cancellation_slot(
                     cancel, [w = std::move(w)](std::exception_ptr) { w->OnReadable(); }));
}

std::size_t Stream::TryWriteMany(std::span<const std::span<const std::uint8_t>> data,
                                 boost::system::error_code& ec) {
  std::size_t taken = 0;
  ec = {};
  for (auto d : data) {
    std::size_t n = TryWrite(d, ec);
    taken += n;
    if (ec || n < d.size()) break;
  }
  return taken;
}

namespace {

// The most buffers one gathered send takes (the system's and Asio's limit is higher).
constexpr std::size_t kMaxGather = 64;

// The read loop's receive handler. Marked as a continuation: when the receive completes at
// once (the bytes were already there), Asio queues the completion on the calling thread
// instead of waking another thread of the context for it.
template <class H>
struct ReadLoopStep {
  H h;
  void operator()(const boost::system::error_code& ec, std::size_t n) { h(ec, n); }
};
template <class H, class Slot, class Alloc>
bool asio_handler_is_continuation(
    asio::allocator_binder<asio::cancellation_slot_binder<ReadLoopStep<H>, Slot>, Alloc>*) {
  return true;
}

// Strand: what the connection is put on. A shared strand over the io_context's own executor
// when the socket has one (the usual case): it is a third of the size of a strand over a
// type-erased executor, each pending operation keeps a copy of it, and it fits inside an
// any_io_executor without a heap block. One block holds the stream and its socket; the
// pending wait keeps it alive.
template <class Strand>
class TcpStream final : public Stream, public std::enable_shared_from_this<TcpStream<Strand>> {
 public:
  TcpStream(tcp::socket s, const Strand& strand) : sock_(rehome(std::move(s), strand)) {
    boost::system::error_code ec;
    peer_ = sock_.remote_endpoint(ec);
    sock_.non_blocking(true, ec);
    sock_.set_option(tcp::no_delay(true), ec);
  }
  ~TcpStream() override = default;

  // Made on each call: a strand over the io_context's executor fits inside any_io_executor
  // without a heap block, so the stream keeps no wrapped copy (the type-erased fallback
  // pays a small block per call).
  asio::any_io_executor GetExecutor() override { return sock_.get_executor(); }

  asio::awaitable<void> WaitRead() override {
    if (headLen_ > 0 || headErr_) co_return;
    boost::system::error_code ec;
    co_await sock_.async_wait(tcp::socket::wait_read,
                              asio::redirect_error(asio::use_awaitable, ec));
  }

  // The wait is a receive into the stream's few-byte head buffer rather than a readiness
  // wait: the reactor then needs no re-arming call per wait, and a short message (a
  // heartbeat) arrives whole in the wait itself. ReadSome hands the head bytes out first.
  void AsyncWaitRead(std::shared_ptr<ReadWaiter> w, asio::cancellation_slot cancel) override {
    if (headLen_ > 0 || headErr_) {
      asio::post(sock_.get_executor(), [w = std::move(w)] { w->OnReadable(); });
      return;
    }
    auto received = [self = this->shared_from_this(), w = std::move(w)](
                        const boost::system::error_code& ec, std::size_t n) {
      self->headLen_ = static_cast<std::uint8_t>(n);
      // A receive that did not fill the head found no more bytes waiting.
      self->headShort_ = n < self->head_.size();
      if (ec && ec != asio::error::operation_aborted) self->headErr_.Set(ec);
      w->OnReadable();
    };
    sock_.async_receive(
        asio::buffer(head_),
        asio::bind_allocator(ExactAllocator<void>(),
                             asio::bind_cancellation_slot(
                                 cancel, ReadLoopStep<decltype(received)>{std::move(received)})));
  }

  std::size_t ReadSome(std::span<std::uint8_t> buf, boost::system::error_code& ec) override {
    ec = {};
    std::size_t got = 0;
    bool drained = false;
    if (headLen_ > 0 && !buf.empty()) {
      drained = std::exchange(headShort_, false);
      got = std::min<std::size_t>(headLen_, buf.size());
      std::memcpy(buf.data(), head_.data(), got);
      std::memmove(head_.data(), head_.data() + got, headLen_ - got);
      headLen_ = static_cast<std::uint8_t>(headLen_ - got);
    }
    if (got == 0 && headErr_) {
      ec = headErr_.Take();
      return 0;
    }
    if (!sock_.is_open()) {
      if (got == 0) ec = asio::error::bad_descriptor;
      return got;
    }
    if (got < buf.size() && !(drained && headLen_ == 0)) {
      boost::system::error_code rec;
      std::size_t n = sock_.read_some(asio::buffer(buf.data() + got, buf.size() - got), rec);
      if (rec == asio::error::would_block || rec == asio::error::try_again) {
        if (got == 0) ec = rec;
      } else if (rec) {
        // Bytes first; the failure shows on the next call.
        if (got == 0) {
          ec = rec;
        } else {
          headErr_.Set(rec);
        }
      } else {
        got += n;
      }
    }
    return got;
  }

  asio::awaitable<boost::system::error_code> WriteAll(std::span<const std::uint8_t> data) override {
    auto self = this->shared_from_this();
    boost::system::error_code ec;
    co_await asio::async_write(sock_, asio::buffer(data.data(), data.size()),
                               asio::redirect_error(asio::use_awaitable, ec));
    co_return ec;
  }

  std::size_t TryWrite(std::span<const std::uint8_t> data, boost::system::error_code& ec) override {
    ec = {};
    if (!sock_.is_open()) {
      ec = asio::error::bad_descriptor;
      return 0;
    }
    std::size_t n = sock_.write_some(asio::buffer(data.data(), data.size()), ec);
    if (ec == asio::error::would_block || ec == asio::error::try_again) ec = {};
    return ec ? 0 : n;
  }

  std::size_t TryWriteMany(std::span<const std::span<const std::uint8_t>> data,
                           boost::system::error_code& ec) override {
    ec = {};
    if (!sock_.is_open()) {
      ec = asio::error::bad_descriptor;
      return 0;
    }
    std::array<asio::const_buffer, kMaxGather> bufs;
    const std::size_t k = std::min(data.size(), bufs.size());
    for (std::size_t i = 0; i < k; ++i) bufs[i] = asio::buffer(data[i].data(), data[i].size());
    std::size_t n = sock_.write_some(std::span<const asio::const_buffer>(bufs.data(), k), ec);
    if (ec == asio::error::would_block || ec == asio::error::try_again) ec = {};
    return ec ? 0 : n;
  }

  void Close() override {
    // Being destroyed: the socket closes with it.
    auto self = this->weak_from_this().lock();
    if (!self) return;
    asio::post(sock_.get_executor(), [self] {
      boost::system::error_code ec;
      self->sock_.shutdown(tcp::socket::shutdown_both, ec);
      self->sock_.close(ec);
    });
  }

  std::string RemoteAddress() const override {
    const auto& ep = peer_;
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
  using StrandSocket = asio::basic_stream_socket<tcp, Strand>;

  // Moves the connection onto a strand, so this stream's operations never run together.
  // A connection that cannot be moved is dropped (the stream then reports it closed).
  static StrandSocket rehome(tcp::socket s, const Strand& strand) {
    return MoveSocket<StrandSocket>(std::move(s), strand);
  }

  StrandSocket sock_;
  tcp::endpoint peer_;
  // Bytes the last wait received and ReadSome has not handed out yet, and a failure that
  // waits for its turn behind them. Strand only.
  std::array<std::uint8_t, 16> head_{};
  std::uint8_t headLen_ = 0;
  bool headShort_ = false;
  CompactError headErr_;
};

// The stream of every idle TCP connection, in one block with its count: 144 bytes, with
// malloc's header the 160-byte class.
static_assert(sizeof(TcpStream<asio::io_context::executor_type>) <= 128);

}  // namespace

namespace {

// The shared strands of one io_context, as a service of it: made with the first connection,
// released with the context (before the strand service they belong to, which was
// registered first).
class StrandPool final : public asio::execution_context::service {
 public:
  static asio::execution_context::id id;
  static constexpr std::size_t kStrands = 1024;

  explicit StrandPool(asio::execution_context& ctx) : service(ctx) {
    auto& io = static_cast<asio::io_context&>(ctx);
    strands_.reserve(kStrands);
    for (std::size_t i = 0; i < kStrands; ++i)
      strands_.push_back(asio::make_strand(io.get_executor()));
  }
  ConnStrand Next() { return strands_[next_.fetch_add(1, std::memory_order_relaxed) % kStrands]; }

 private:
  void shutdown() override {}
  std::vector<ConnStrand> strands_;
  std::atomic<std::size_t> next_{0};
};

asio::execution_context::id StrandPool::id;

}  // namespace

// The io_context under ex: ex itself, or under the strand ex wraps; null for other executors.
asio::io_context* IoContextOf(const asio::any_io_executor& ex) {
  using IoExecutor = asio::io_context::executor_type;
  if (const auto* e = ex.target<IoExecutor>()) return &e->context();
  if (const auto* st = ex.target<asio::strand<IoExecutor>>()) {
    return &st->get_inner_executor().context();
  }
  if (const auto* st = ex.target<asio::strand<asio::any_io_executor>>()) {
    const asio::any_io_executor inner = st->get_inner_executor();  // a copy
    if (const auto* e = inner.target<IoExecutor>()) return &e->context();
  }
  return nullptr;
}

asio::any_io_executor StrandFor(const asio::any_io_executor& ex) {
  if (asio::io_context* io = IoContextOf(ex)) {
    if (asiox::IsOneThread(*io)) return io->get_executor();
    return SharedStrand(*io);
  }
  return asio::make_strand(ex);
}

ConnStrand SharedStrand(asio::io_context& io) {
  return asio::use_service<StrandPool>(io).Next();
}

std::shared_ptr<Stream> NewTcpStream(tcp::socket sock) {
  if (const auto* io = sock.get_executor().target<asio::io_context::executor_type>()) {
    // A loop run by one thread serialises the connection's operations by itself.
    if (asiox::IsOneThread(io->context())) {
      return std::make_shared<TcpStream<asio::io_context::executor_type>>(std::move(sock), *io);
    }
    ConnStrand strand = SharedStrand(io->context());
    return std::make_shared<TcpStream<ConnStrand>>(std::move(sock), strand);
  }
  auto strand = asio::make_strand(sock.get_executor());
  return std::make_shared<TcpStream<decltype(strand)>>(std::move(sock), strand);
}

}  // namespace pactline
