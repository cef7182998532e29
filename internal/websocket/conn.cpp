// WebSocket server connection and the upgrade handler.
#include "internal/websocket/conn.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_allocator.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <cstring>

#include "internal/pkg/log/log.h"
#include "internal/websocket/handshake.h"
#include "libs/asio_impl/loops.h"
#include "libs/pactline/strands.h"

namespace brisend::websocket {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);
// Pongs owed to a client that pings faster than it reads are dropped past this much.
constexpr std::size_t kMaxControlBacklog = 4096;

class Conn::Pinger : public ControlSink {
 public:
  explicit Pinger(Conn& c) : c_(c) {}
  void OnPing(std::span<const std::uint8_t> payload) override {
    if (c_.close_sent_ || c_.control_out_.size() > kMaxControlBacklog) return;
    std::array<std::uint8_t, kMaxHeaderSize> hdr;
    std::size_t n = EncodeHeader(kPong, payload.size(), hdr);
    c_.QueueControl(std::span<const std::uint8_t>(hdr.data(), n));
    c_.QueueControl(payload);
  }

 private:
  Conn& c_;
};

namespace {

// Moves an upgraded connection off the HTTP server's strand onto a shared connection strand
// over the io_context's own executor. That strand fits inside the socket's any_io_executor,
// so neither the socket nor its pending wait holds a heap-allocated executor, and the
// connection costs no strand of its own. A socket on another kind of context stays as it is;
// one that cannot be moved is dropped (the connection then reports it closed).
tcp::socket Rehome(tcp::socket s) {
  asio::io_context* io = pactline::IoContextOf(s.get_executor());
  if (!io || !s.is_open()) return s;
  if (asiox::IsOneThread(*io)) {
    // On a loop run by one thread: the loop serialises it; only a strand wrapper goes.
    if (s.get_executor().target<asio::io_context::executor_type>()) return s;
    return pactline::MoveSocket<tcp::socket>(std::move(s), io->get_executor());
  }
  asio::any_io_executor strand = pactline::SharedStrand(*io);
  return pactline::MoveSocket<tcp::socket>(std::move(s), strand);
}

}  // namespace

Conn::Conn(httpserver::TakenConn taken, Config cfg, std::unique_ptr<httpserver::Request> req)
    : sock_(Rehome(std::move(taken.socket))),
      pending_in_(std::move(taken.buffered)),
      cfg_(std::make_unique<Config>(std::move(cfg))),
      req_(std::move(req)) {
  boost::system::error_code ec;
  sock_.non_blocking(true, ec);
  remote_ = sock_.remote_endpoint(ec);
  sock_.set_option(tcp::no_delay(true), ec);
}

Conn::~Conn() {
  boost::system::error_code ec;
  sock_.close(ec);
}

asio::any_io_executor Conn::GetExecutor() {
  return sock_.get_executor();
}

asio::awaitable<void> Conn::WaitRead() {
  if (!pending_in_.empty() || head_len_ > 0 || read_error_ || closed_) co_return;
  (void)co_await sock_.async_wait(tcp::socket::wait_read, kTuple);
}

const Config& Conn::GetConfig() const {
  static const Config none;
  return cfg_ ? *cfg_ : none;
}

void Conn::AsyncWaitRead(std::shared_ptr<pactline::ReadWaiter> w, asio::cancellation_slot cancel) {
  if (!pending_in_.empty() || head_len_ > 0 || read_error_ || closed_) {
    // Something to report already: ReadSome has it.
    asio::post(sock_.get_executor(), [w = std::move(w)] { w->OnReadable(); });
    return;
  }
  // The wait is a receive into the small head buffer rather than a readiness wait: a
  // readiness wait makes the reactor re-arm the descriptor (one epoll_ctl per wait), and a
  // short frame (a heartbeat) arrives whole in the wait itself. ReadSome decodes the head
  // bytes first. The operation is sized exactly: it is held while the connection is idle.
  auto received = [self = shared_from_this(), w = std::move(w)](const boost::system::error_code& ec,
                                                                std::size_t n) {
    self->head_len_ = static_cast<std::uint8_t>(n);
    if (n == 0 && ec && ec != asio::error::operation_aborted && !self->read_error_) {
      self->read_error_.Set(ec);
    }
    w->OnReadable();
  };
  sock_.async_receive(asio::buffer(head_), asio::bind_allocator(pactline::ExactAllocator<void>(),
                                                                asio::bind_cancellation_slot(
                                                                    cancel, std::move(received))));
}

std::size_t Conn::ReadSome(std::span<std::uint8_t> buf, boost::system::error_code& ec) {
  ec = {};
  if (read_error_) {
    ec = read_error_.Get();
    return 0;
  }
  if (buf.empty()) return 0;
  for (;;) {
    std::size_t n = 0;
    if (!pending_in_.empty()) {
      n = std::min(buf.size(), pending_in_.size());
      std::memcpy(buf.data(), pending_in_.data(), n);
      pending_in_.erase(0, n);
      if (pending_in_.empty()) pending_in_.shrink_to_fit();
    } else if (head_len_ > 0) {
      n = std::min<std::size_t>(buf.size(), head_len_);
      std::memcpy(buf.data(), head_.data(), n);
      std::memmove(head_.data(), head_.data() + n, head_len_ - n);
      head_len_ = static_cast<std::uint8_t>(head_len_ - n);
    } else {
      n = sock_.read_some(asio::buffer(buf.data(), buf.size()), ec);
      if (ec) {
        if (ec == asio::error::would_block || ec == asio::error::try_again) {
          ec = asio::error::would_block;
          return 0;
        }
        read_error_.Set(ec);
        return 0;
      }
    }
    Pinger pinger(*this);
    auto r = decoder_.Decode(buf.first(n), pinger);
    if (r.close_status != 0 && !close_sent_) {
      auto f = CloseFrame(r.close_status);
      QueueControl(f);
      close_sent_ = true;
    }
    TryFlushControl();
    if (r.ended) read_error_.Set(asio::error::eof);
    if (r.data > 0) return r.data;
    if (read_error_) {
      ec = read_error_.Get();
      return 0;
    }
  }
}

void Conn::QueueControl(std::span<const std::uint8_t> frame) {
  control_out_.append(reinterpret_cast<const char*>(frame.data()), frame.size());
}

void Conn::TryFlushControl() {
  if (writing_ || closed_ || control_out_.empty()) return;
  // Control frames are tiny: almost always the socket takes them at once, without a task.
  boost::system::error_code ec;
  std::size_t n = sock_.write_some(asio::buffer(control_out_), ec);
  if (ec && ec != asio::error::would_block && ec != asio::error::try_again) {
    control_out_.clear();
    return;
  }
  control_out_.erase(0, n);
  if (control_out_.empty()) {
    control_out_.shrink_to_fit();
    return;
  }
  writing_ = true;
  asio::co_spawn(sock_.get_executor(), FlushControl(shared_from_this()), asio::detached);
}

asio::awaitable<void> Conn::FlushControl(std::shared_ptr<Conn> self) {
  (void)self;  // keeps the connection alive while the flush runs
  while (!control_out_.empty() && !closed_) {
    std::string out;
    out.swap(control_out_);
    auto [ec, n] = co_await asio::async_write(sock_, asio::buffer(out), kTuple);
    if (ec) break;
  }
  control_out_.clear();
  writing_ = false;
  WakeWriter();
}

asio::awaitable<boost::system::error_code> Conn::WriteAll(std::span<const std::uint8_t> data) {
  auto self = shared_from_this();
  while (writing_ && !closed_) {
    if (!write_wake_) write_wake_ = std::make_unique<asio::steady_timer>(sock_.get_executor());
    write_wake_->expires_at(asio::steady_timer::time_point::max());
    (void)co_await write_wake_->async_wait(kTuple);
  }
  if (closed_ || close_sent_) co_return asio::error::not_connected;
  writing_ = true;
  std::array<std::uint8_t, kMaxHeaderSize> hdr;
  std::size_t hn = EncodeHeader(payload_type_, data.size(), hdr);
  std::array<asio::const_buffer, 2> bufs{asio::buffer(hdr.data(), hn),
                                         asio::buffer(data.data(), data.size())};
  auto [ec, n] = co_await asio::async_write(sock_, bufs, kTuple);
  // Pongs queued while the frame was on its way go right after it.
  while (!ec && !control_out_.empty() && !closed_) {
    std::string out;
    out.swap(control_out_);
    auto [e2, n2] = co_await asio::async_write(sock_, asio::buffer(out), kTuple);
    ec = e2;
  }
  writing_ = false;
  WakeWriter();
  co_return ec;
}

std::size_t Conn::TryWrite(std::span<const std::uint8_t> data, boost::system::error_code& ec) {
  ec = {};
  if (writing_ || closed_ || close_sent_ || !control_out_.empty()) return 0;
  std::array<std::uint8_t, kMaxHeaderSize> hdr;
  std::size_t hn = EncodeHeader(payload_type_, data.size(), hdr);
  std::array<asio::const_buffer, 2> bufs{asio::buffer(hdr.data(), hn),
                                         asio::buffer(data.data(), data.size())};
  std::size_t n = sock_.write_some(bufs, ec);
  if (ec == asio::error::would_block || ec == asio::error::try_again) {
    ec = {};
    return 0;
  }
  if (ec) return 0;
  if (n == hn + data.size()) return data.size();
  // The frame is started: its rest goes next, ahead of any other frame.
  if (n < hn) QueueControl(std::span<const std::uint8_t>(hdr.data() + n, hn - n));
  QueueControl(data.subspan(n < hn ? 0 : n - hn));
  TryFlushControl();
  return data.size();
}

void Conn::Close() {
  auto self = weak_from_this().lock();
  if (!self) return;  // being destroyed: the destructor closes the socket
  asio::dispatch(sock_.get_executor(), [self] { self->DoClose(); });
}

void Conn::DoClose() {
  if (closed_) return;
  if (!close_sent_ && !writing_) {
    auto f = CloseFrame(kCloseNormal);
    QueueControl(f);
    close_sent_ = true;
  }
  TryFlushControl();  // best effort: a close frame that does not fit now is dropped
  closed_ = true;
  boost::system::error_code ec;
  sock_.shutdown(tcp::socket::shutdown_both, ec);
  sock_.close(ec);
  WakeWriter();
  control_out_.clear();
  control_out_.shrink_to_fit();
}

std::string Conn::RemoteAddress() const {
  auto a = remote_.address();
  if (a.is_v6() && a.to_v6().is_v4_mapped())
    a = asio::ip::make_address_v4(asio::ip::v4_mapped, a.to_v6());
  if (a.is_unspecified() && remote_.port() == 0) return {};
  if (a.is_v6()) return "[" + a.to_string() + "]:" + std::to_string(remote_.port());
  return a.to_string() + ":" + std::to_string(remote_.port());
}

namespace {

std::string_view Field(const httpserver::Request& req, httpserver::http::field f) {
  auto v = req[f];
  return std::string_view(v.data(), v.size());
}

}  // namespace

namespace {

// Takes the connection over and runs the handshake; the upgraded connection, or null after
// a refusal (answered and closed here).
asio::awaitable<std::shared_ptr<Conn>> Upgrade(httpserver::ResponseWriter& w,
                                               httpserver::Request& req) {
  auto taken = w.TakeOver();
  if (!taken) throw std::runtime_error("Hijack failed: connection already taken over");
  namespace http = httpserver::http;
  HandshakeRequest hr;
  auto method = req.method_string();
  hr.method = std::string_view(method.data(), method.size());
  hr.target = std::string_view(req.target().data(), req.target().size());
  hr.host = Field(req, http::field::host);
  hr.upgrade = Field(req, http::field::upgrade);
  hr.connection = Field(req, http::field::connection);
  hr.key = Field(req, http::field::sec_websocket_key);
  hr.version = Field(req, http::field::sec_websocket_version);
  hr.protocol = Field(req, http::field::sec_websocket_protocol);
  HandshakeResult r = Handshake(hr);
  auto [ec, n] = co_await asio::async_write(taken->socket, asio::buffer(r.response), kTuple);
  if (ec || r.status != 101) {
    boost::system::error_code ig;
    taken->socket.shutdown(tcp::socket::shutdown_both, ig);
    taken->socket.close(ig);
    co_return nullptr;
  }
  Config cfg;
  cfg.Location = std::move(r.location);
  cfg.Protocol = std::move(r.protocols);
  co_return std::make_shared<Conn>(std::move(*taken), std::move(cfg),
                                   std::make_unique<httpserver::Request>(std::move(req)));
}

}  // namespace

httpserver::Handler Serve(Handler h) {
  return [h](httpserver::ResponseWriter& w, httpserver::Request& req) -> asio::awaitable<void> {
    auto conn = co_await Upgrade(w, req);
    if (!conn) co_return;
    asio::co_spawn(
        conn->GetExecutor(),
        [h, conn]() -> asio::awaitable<void> {
          try {
            co_await h(conn);
          } catch (const std::exception& e) {
            log::Error("websocket handler fault", {{"err", e.what()}});
          } catch (...) {
            log::Error("websocket handler fault");
          }
          conn->Close();
        },
        asio::detached);
  };
}

httpserver::Handler ServeDetached(DetachedHandler h) {
  return [h](httpserver::ResponseWriter& w, httpserver::Request& req) -> asio::awaitable<void> {
    auto conn = co_await Upgrade(w, req);
    if (!conn) co_return;
    auto ex = conn->GetExecutor();
    asio::dispatch(ex, [h, conn] {
      try {
        h(conn);
      } catch (const std::exception& e) {
        log::Error("websocket handler fault", {{"err", e.what()}});
        conn->Close();
      }
    });
  };
}

}  // namespace brisend::websocket
