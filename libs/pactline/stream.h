// The byte stream under a Socket: a TCP connection here, a WebSocket connection in the
// client front end. Small on purpose, so an idle connection holds no read buffer.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/system/error_code.hpp>
#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>

namespace pactline {

// Told by a stream that its pending read wait has ended.
class ReadWaiter {
 public:
  virtual void OnReadable() = 0;

 protected:
  ~ReadWaiter() = default;
};

class Stream {
 public:
  virtual ~Stream() = default;

  // The executor all operations of this stream run on (a strand or a one-thread context).
  virtual boost::asio::any_io_executor GetExecutor() = 0;

  // Completes when bytes are ready for ReadSome, or when the stream failed or ended (ReadSome
  // then reports it). Consumes nothing, so a cancelled wait (terminal cancellation, e.g. a
  // read deadline winning `||`) loses no data. Read task only; throws nothing.
  virtual boost::asio::awaitable<void> WaitRead() = 0;

  // The callback form of WaitRead that the Socket's read loop uses: w->OnReadable() runs on
  // GetExecutor() once bytes are ready, the stream ended, or `cancel` was emitted (terminal;
  // the wait then reports nothing consumed). The pending wait holds w, which is all that
  // keeps an idle connection alive. Without a connected slot the wait cannot be cancelled
  // and holds no cancellation state. The default runs WaitRead() in a coroutine; streams
  // override it so an idle connection holds no coroutine frame. Read task only.
  virtual void AsyncWaitRead(std::shared_ptr<ReadWaiter> w, boost::asio::cancellation_slot cancel);

  // Copies up to buf.size() bytes that are ready now without waiting. Returns 0 with
  // ec = would_block when none is ready, 0 with another error at the end. Read task only.
  virtual std::size_t ReadSome(std::span<std::uint8_t> buf, boost::system::error_code& ec) = 0;

  // Writes all bytes (one whole message). The Socket runs at most one at a time. A cancelled
  // write leaves the stream out of step; the Socket then closes it. Throws nothing.
  virtual boost::asio::awaitable<boost::system::error_code> WriteAll(
      std::span<const std::uint8_t> data) = 0;

  // Writes as much of one whole message as the stream takes now, without waiting; returns
  // how many of its bytes are taken (data.size(): the message is out). A message partly
  // taken goes on with WriteAll of the rest. ec: the stream failed. The default takes
  // nothing, so every message goes through WriteAll. On GetExecutor(), between WriteAlls.
  virtual std::size_t TryWrite(std::span<const std::uint8_t> data, boost::system::error_code& ec) {
    (void)data;
    ec = {};
    return 0;
  }
  // TryWrite of several whole messages in order, in one system call where the stream can:
  // returns how many of their bytes, counted across them, are taken; ec: the stream failed
  // after those. The default hands them to TryWrite one at a time until one is not taken
  // whole. On GetExecutor(), between WriteAlls.
  virtual std::size_t TryWriteMany(std::span<const std::span<const std::uint8_t>> data,
                                   boost::system::error_code& ec);

  // Closes the stream; pending operations end with an error. Any thread, any number of times.
  virtual void Close() = 0;

  // The peer as "host:port" ("1.2.3.4:5678", "[::1]:5678"); empty when unknown.
  virtual std::string RemoteAddress() const = 0;
};

// An error code in two words (value and category) instead of three, for the sticky read
// error that every connection's stream keeps.
class CompactError {
 public:
  explicit operator bool() const { return value_ != 0; }
  void Set(const boost::system::error_code& ec) {
    value_ = ec.value();
    cat_ = &ec.category();
  }
  boost::system::error_code Get() const {
    boost::system::error_code ec;
    if (value_ != 0) ec.assign(value_, *cat_);
    return ec;
  }
  // Get, then clear.
  boost::system::error_code Take() {
    boost::system::error_code ec = Get();
    value_ = 0;
    return ec;
  }

 private:
  int value_ = 0;
  const boost::system::error_category* cat_ = nullptr;
};

// A Stream over a connected TCP socket. The socket is moved onto a strand of its own
// executor, so reads, writes and Close never run at the same time. Shared, as a pending
// operation keeps it alive.
std::shared_ptr<Stream> NewTcpStream(boost::asio::ip::tcp::socket sock);

}  // namespace pactline
