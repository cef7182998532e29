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

void Stream::AsyncWaitRead(std::function<void()> done) {
  asio::co_spawn(GetExecutor(), WaitRead(),
                 asio::bind_cancellation_slot(readCancel_.slot(),
                                              [d = std::move(done)](std::exception_ptr) { d(); }));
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

// An error code in two words (value and category) instead of three: it sits in every
// connection's state.
class CompactError {
 public:
  explicit operator bool() const { return value_ != 0; }
  void Set(const boost::system::error_code& ec) {
    value_ = ec.value();
    cat_ = &ec.category();
  }
  boost::system::error_code Take() {
    boost::system::error_code ec;
    if (value_ != 0) ec.assign(value_, *cat_);
    value_ = 0;
    return ec;
  }

 private:
  int value_ = 0;
  const boost::system::error_category* cat_ = nullptr;
};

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
// any_io_executor without a heap block.
template <class Strand>
class TcpStream final : public Stream {
 public:
  TcpStream(tcp::socket s, const Strand& strand)
      : st_(std::make_shared<State>(std::move(s), strand)) {}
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
    auto received = [st = st_, d = std::move(done)](const boost::system::error_code& ec,
                                                    std::size_t n) {
      st->headLen = static_cast<std::uint8_t>(n);
      // A receive that did not fill the head found no more bytes waiting.
      st->headShort = n < st->head.size();
      if (ec && ec != asio::error::operation_aborted) st->headErr.Set(ec);
      d();
    };
    st_->sock.async_receive(
        asio::buffer(st_->head),
        asio::bind_allocator(
            ExactAllocator<void>(),
            asio::bind_cancellation_slot(readCancel_.slot(),
                                         ReadLoopStep<decltype(received)>{std::move(received)})));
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
      ec = st_->headErr.Take();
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
          st_->headErr.Set(rec);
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

  std::size_t TryWriteMany(std::span<const std::span<const std::uint8_t>> data,
                           boost::system::error_code& ec) override {
    ec = {};
    if (!st_->sock.is_open()) {
      ec = asio::error::bad_descriptor;
      return 0;
    }
    std::array<asio::const_buffer, kMaxGather> bufs;
    const std::size_t k = std::min(data.size(), bufs.size());
    for (std::size_t i = 0; i < k; ++i) bufs[i] = asio::buffer(data[i].data(), data[i].size());
    std::size_t n = st_->sock.write_some(std::span<const asio::const_buffer>(bufs.data(), k), ec);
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
  using StrandSocket = asio::basic_stream_socket<tcp, Strand>;

  struct State {
    State(tcp::socket s, const Strand& strand) : sock(rehome(std::move(s), strand)) {
      boost::system::error_code ec;
      peer = sock.remote_endpoint(ec);
      sock.non_blocking(true, ec);
      sock.set_option(tcp::no_delay(true), ec);
    }
    // Moves the connection onto a strand, so this stream's operations never run together.
    // A connection that cannot be moved is dropped (the stream then reports it closed).
    static StrandSocket rehome(tcp::socket s, const Strand& strand) {
      return MoveSocket<StrandSocket>(std::move(s), strand);
    }
    StrandSocket sock;
    tcp::endpoint peer;
    // Bytes the last wait received and ReadSome has not handed out yet, and a failure that
    // waits for its turn behind them. Strand only.
    std::array<std::uint8_t, 16> head{};
    std::uint8_t headLen = 0;
    bool headShort = false;
    CompactError headErr;
  };
  std::shared_ptr<State> st_;
};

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

std::unique_ptr<Stream> NewTcpStream(tcp::socket sock) {
  if (const auto* io = sock.get_executor().target<asio::io_context::executor_type>()) {
    // A loop run by one thread serialises the connection's operations by itself.
    if (asiox::IsOneThread(io->context())) {
      return std::make_unique<TcpStream<asio::io_context::executor_type>>(std::move(sock), *io);
    }
    ConnStrand strand = SharedStrand(io->context());
    return std::make_unique<TcpStream<ConnStrand>>(std::move(sock), strand);
  }
  auto strand = asio::make_strand(sock.get_executor());
  return std::make_unique<TcpStream<decltype(strand)>>(std::move(sock), strand);
}

}  // namespace pactline
