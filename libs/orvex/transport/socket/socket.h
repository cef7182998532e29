// The "socket" transport: a plain TCP connection (Socket) and a TCP listener
// (ServerSocket). TCP_NODELAY is on; a dial has no time-out of its own.
#pragma once

#include <memory>

#include <boost/asio/ip/tcp.hpp>

#include "libs/orvex/transport.h"

namespace orvex::socket {

inline constexpr const char* kTransporterName = "socket";

// Read and Write run on the socket's executor (give it a strand); Close from any thread.
class Socket final : public Transporter {
 public:
  explicit Socket(const boost::asio::any_io_executor& ex);
  Socket(const boost::asio::any_io_executor& ex, boost::asio::ip::tcp::socket s);
  ~Socket() override;
  utils::Error Close() override;
  boost::asio::awaitable<utils::Error> Dial(std::string network, std::string address) override;
  std::string LocalAddr() const override;
  boost::asio::awaitable<utils::Result<std::size_t>> Read(std::span<uint8_t> b) override;
  std::string RemoteAddr() const override;
  boost::asio::awaitable<utils::Result<std::size_t>> Write(std::span<const uint8_t> b) override;

 private:
  boost::asio::any_io_executor ex_;
  std::shared_ptr<boost::asio::ip::tcp::socket> conn_;  // absent until Dial succeeds
  std::string local_, remote_;
};

class ServerSocket final : public ServerTransporter {
 public:
  explicit ServerSocket(const boost::asio::any_io_executor& ex) : ex_(ex) {}
  boost::asio::awaitable<utils::Result<std::unique_ptr<Transporter>>> Accept() override;
  utils::Error Close() override;
  utils::Error Listen(std::string network, std::string address) override;
  uint16_t Port() const;

 private:
  boost::asio::any_io_executor ex_;
  std::shared_ptr<boost::asio::ip::tcp::acceptor> ln_;
};

// Splits "host:port" ("[v6]:port" too). False when malformed.
bool SplitHostPort(const std::string& addr, std::string& host, std::string& port);

// Registers the pair under "socket"; call once at start.
utils::Error Register();

}  // namespace orvex::socket
