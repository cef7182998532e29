// Byte-stream interfaces of the RPC framework: a client connection (Transporter), a
// listener (ServerTransporter) and the frame protocol that reads and writes them.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "libs/orvex/message.h"

namespace orvex {

// One client connection. Read and Write run on the transporter's executor (one reader and
// one writer at a time); Close may be called from any thread and makes a blocked Read or
// Write return with an error.
class Transporter {
 public:
  virtual ~Transporter() = default;
  virtual utils::Error Close() = 0;
  virtual boost::asio::awaitable<utils::Error> Dial(std::string network, std::string address) = 0;
  virtual std::string LocalAddr() const = 0;
  // Reads what is there (at least one byte); end of stream gives ErrEOF().
  virtual boost::asio::awaitable<utils::Result<std::size_t>> Read(std::span<uint8_t> b) = 0;
  virtual std::string RemoteAddr() const = 0;
  // Writes all of b.
  virtual boost::asio::awaitable<utils::Result<std::size_t>> Write(std::span<const uint8_t> b) = 0;
};

class ServerTransporter {
 public:
  virtual ~ServerTransporter() = default;
  virtual boost::asio::awaitable<utils::Result<std::unique_ptr<Transporter>>> Accept() = 0;
  virtual utils::Error Close() = 0;
  virtual utils::Error Listen(std::string network, std::string address) = 0;
};

using TransporterCreater =
    std::function<std::unique_ptr<Transporter>(const boost::asio::any_io_executor&)>;
using ServerTransporterCreater =
    std::function<std::unique_ptr<ServerTransporter>(const boost::asio::any_io_executor&)>;

// Reads exactly b.size() bytes: ErrEOF() when the stream ends before the first byte,
// ErrUnexpectedEOF() when it ends inside.
boost::asio::awaitable<utils::Error> ReadFull(Transporter& t, std::span<uint8_t> b);

// Writes and reads frames. Shared by all connections; SetCodec may run while others decode.
class Protocol {
 public:
  virtual ~Protocol() = default;
  virtual boost::asio::awaitable<utils::Error> DecodeMessage(Transporter& r, Message& m) = 0;
  virtual utils::Error EncodeMessage(const Message& m, std::string& buf) = 0;
  virtual void SetCodec(const Codec* c) = 0;
};

}  // namespace orvex
