// A server WebSocket connection, read and written as one byte stream in each direction:
// reads yield the payload bytes of all data frames in order, each write goes out as one
// frame of `PayloadType`. Pings are answered, a close frame or an unmasked frame ends the
// stream. Serve() makes the HTTP handler that upgrades a request and runs a Handler on it.
//
// Memory: nothing per connection but the socket (moved onto a shared strand), the decoder
// state and, until the handler drops them, the handshake request and its settings; reads go
// straight into the caller's buffer.
#pragma once

#include <array>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "internal/httpserver/handler.h"
#include "internal/websocket/frame.h"
#include "libs/pactline/stream.h"

namespace brisend::websocket {

// What the handshake settled.
struct Config {
  std::string Location;               // "ws://host/path?query"
  std::string Origin;                 // never filled on this server
  std::vector<std::string> Protocol;  // subprotocols the client asked for
  int Version = 13;
};

// All operations run on the connection's strand (GetExecutor()); Close may be called from
// any thread. Owned by shared_ptr: the handler task and the Socket share it.
class Conn : public pactline::Stream, public std::enable_shared_from_this<Conn> {
 public:
  Conn(httpserver::TakenConn taken, Config cfg, std::unique_ptr<httpserver::Request> req);
  ~Conn() override;

  // pactline::Stream
  boost::asio::any_io_executor GetExecutor() override;
  boost::asio::awaitable<void> WaitRead() override;
  // Receives into a small head buffer: an idle connection holds no coroutine frame.
  void AsyncWaitRead(std::shared_ptr<pactline::ReadWaiter> w,
                     boost::asio::cancellation_slot cancel) override;
  std::size_t ReadSome(std::span<std::uint8_t> buf, boost::system::error_code& ec) override;
  boost::asio::awaitable<boost::system::error_code> WriteAll(
      std::span<const std::uint8_t> data) override;
  // One frame with all the bytes when the socket takes it now: the frame goes out, or the
  // part the socket did not take follows on its own (as pongs do) before any later frame;
  // either way all bytes count as taken. Nothing is taken while another write runs.
  std::size_t TryWrite(std::span<const std::uint8_t> data, boost::system::error_code& ec) override;
  // Writes a close frame (status 1000, unless one was already sent), then closes.
  void Close() override;
  std::string RemoteAddress() const override;

  // One frame of PayloadType with all the bytes. Same as WriteAll.
  boost::asio::awaitable<boost::system::error_code> Write(std::span<const std::uint8_t> data) {
    return WriteAll(data);
  }

  // Opcode of the frames Write sends: 1 (text) when made; the client front end sets 2.
  void SetPayloadType(std::uint8_t t) { payload_type_ = t; }
  std::uint8_t PayloadType() const { return payload_type_; }

  // What the handshake settled; empty after ReleaseRequest.
  const Config& GetConfig() const;
  // The handshake request; empty after ReleaseRequest (its headers and settings are large
  // next to an idle connection, so handlers read what they need and let them go).
  const httpserver::Request* Request() const { return req_.get(); }
  void ReleaseRequest() {
    req_.reset();
    cfg_.reset();
  }
  bool IsServerConn() const { return true; }
  bool IsClientConn() const { return false; }

 private:
  class Pinger;
  void QueueControl(std::span<const std::uint8_t> frame);
  void TryFlushControl();  // strand only; never blocks
  boost::asio::awaitable<void> FlushControl(std::shared_ptr<Conn> self);
  void DoClose();

  boost::asio::ip::tcp::socket sock_;
  boost::asio::ip::tcp::endpoint remote_;
  // Beside remote_, in the room its alignment leaves.
  std::uint8_t payload_type_ = kText;
  bool writing_ = false;
  bool close_sent_ = false;
  bool closed_ = false;
  std::string pending_in_;   // bytes read with the handshake, not yet decoded
  std::string control_out_;  // pong and close frames waiting to be written
  Decoder decoder_;
  // Wakes a write waiting for a control-frame flush; made only when one has to wait.
  std::unique_ptr<boost::asio::steady_timer> write_wake_;
  void WakeWriter() {
    if (write_wake_) write_wake_->cancel();
  }
  std::unique_ptr<Config> cfg_;
  std::unique_ptr<httpserver::Request> req_;
  pactline::CompactError read_error_;  // sticky end of the read side
  // Bytes the last wait received, not yet decoded. Holds a client heartbeat frame whole
  // (6 bytes of header and mask, 12 of payload).
  std::array<std::uint8_t, 24> head_{};
  std::uint8_t head_len_ = 0;
};

// Runs on an upgraded connection; the connection is closed when it returns.
using Handler = std::function<boost::asio::awaitable<void>(std::shared_ptr<Conn>)>;

// The HTTP handler for a WebSocket endpoint: takes the connection over, runs the handshake
// (answering refusals itself), then runs h in a task of its own on the connection's strand.
httpserver::Handler Serve(Handler h);

// The same for a handler that takes the connection over and returns at once (it then owns
// closing it): no task is kept per idle connection. Runs on the connection's strand.
using DetachedHandler = std::function<void(std::shared_ptr<Conn>)>;
httpserver::Handler ServeDetached(DetachedHandler h);

}  // namespace brisend::websocket
