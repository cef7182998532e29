// The client front end: the TCP acceptor on tcp_port and the WebSocket endpoint "/" of the
// HTTP server on ws_port. Every client connection becomes a client-side pactline Socket with
// this package's hooks: Filter answers heartbeats, Notify releases the connection's reply
// slots and session record on close and closes it when its read time-out passes.
#pragma once

#include <atomic>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "internal/httpserver/mux.h"
#include "internal/httpserver/server.h"
#include "internal/server/node_context.h"
#include "internal/websocket/conn.h"
#include "libs/pactline/socket.h"
#include "libs/utils/error.h"

namespace brisend::server {

// Heartbeat answers. Stateless; one instance serves every client socket.
class Filter : public pactline::Filter {
 public:
  bool OnMessage(pactline::Socket& s, const pactline::Message& m) override;
  bool OnRecv(pactline::Socket& s, std::span<const std::uint8_t> input) override;
};

// Close and read time-out of client sockets. Stateless.
class Notify : public pactline::Notify {
 public:
  void OnClose(pactline::Socket& s) override;
  void OnReadTimeOut(pactline::Socket& s) override;
};

// The client address text of a WebSocket upgrade: "X-Real_ip" (up to its first ","), else
// "X-Forwarded-For" (likewise), else the host part of the peer address, else "0.0.0.0".
std::string ClientAddress(const httpserver::Request& req, std::string_view peer);
// The "datatype" header as the socket's input data type (its low 8 bits), 0 when absent or
// not a decimal integer.
std::uint8_t DataType(const httpserver::Request& req);
// The request headers as a JSON object of lists, with cookies, authorization and other
// secret-named headers shown as "***".
std::string HeadersForLog(const httpserver::Request& req);
// 100.64.0.1 to 100.127.255.254: the cluster's health checks, kept out of the close log.
bool IsK8SCheckHealthIPv4(std::string_view ip);

struct Options {
  std::string tcp_address;  // ":" + tcp_port
  std::string ws_address;   // ":" + ws_port (every local address)
  std::chrono::seconds read_timeout{0};
  httpserver::Mux* mux = nullptr;  // the table "/" goes on and the WS listener serves
  // A WebSocket listener that fails while serving ends the process (stderr, status 2);
  // tests replace this.
  std::function<void(const utils::Error&)> on_ws_fatal;
};

// The options "brisend.yaml" gives (tcp_port, ws_port, timeout) on the default route table.
Options DefaultOptions();

class FrontEnd {
 public:
  // Handlers and sockets run on ex (the process's io_context).
  explicit FrontEnd(boost::asio::any_io_executor ex, Options opts);
  ~FrontEnd();

  // Opens the TCP listener and starts its accept task, then registers "/" and starts the
  // HTTP server's task. Fails when the TCP listener cannot open. Call once.
  utils::Error Start();
  // Closes the TCP listener, shuts the HTTP server down gracefully (waiting for requests
  // in progress). Open client connections stay. Later calls do nothing. Not from an I/O
  // thread of ex.
  void Stop();

  uint16_t TCPPort() const { return tcp_port_; }
  uint16_t WSPort() const;
  // Resolves once the HTTP server listens (or failed); tests wait on it.
  bool WaitWSListening(std::chrono::milliseconds limit) const;

  // The handler "/" runs for each upgraded connection.
  boost::asio::awaitable<void> handlerWS(std::shared_ptr<websocket::Conn> conn);

 private:
  struct Impl;
  std::shared_ptr<Impl> impl_;
  uint16_t tcp_port_ = 0;
};

// The process's front end (Start and Stop of the package), on ex.
utils::Error Start(boost::asio::any_io_executor ex);
void Stop();

// Configures a client socket as both transports do (side, hooks, no heartbeat, time-out).
void SetupClientSocket(pactline::Socket& s, std::chrono::seconds read_timeout);

}  // namespace brisend::server
