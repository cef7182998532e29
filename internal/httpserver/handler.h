// The contract between the HTTP server and the code that answers requests: the request as
// read, the response a handler fills in, and the take-over of the connection (WebSocket).
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/http/message.hpp>
#include <boost/beast/http/string_body.hpp>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace brisend::httpserver {

namespace http = boost::beast::http;

using Request = http::request<http::string_body>;
using Response = http::response<http::string_body>;

// A connection taken over from the HTTP server: the socket and the bytes the client sent
// after the request head (they belong to whatever protocol follows). The socket's executor
// is the connection's strand: every operation on it must run there.
struct TakenConn {
  boost::asio::ip::tcp::socket socket;
  std::string buffered;
};

// What a handler sees of one exchange. Not thread-safe: it belongs to the task that serves
// the request, and lives until the handler's awaitable completes.
class ResponseWriter {
 public:
  ResponseWriter(Request& req, std::string remote_addr, uint16_t local_port,
                 std::function<std::optional<TakenConn>()> take_over)
      : req_(req),
        remote_addr_(std::move(remote_addr)),
        local_port_(local_port),
        take_over_(std::move(take_over)) {
    res_.version(req.version());
    res_.result(http::status::ok);
  }

  // The response to send when the handler returns (status 200 unless changed).
  Response& Res() { return res_; }
  void SetStatus(http::status s) { res_.result(s); }
  void SetStatus(unsigned code) { res_.result(code); }
  void SetHeader(std::string_view name, std::string_view value) { res_.set(name, value); }
  void Write(std::string_view bytes) { res_.body().append(bytes); }

  // Peer address as "ip:port" (IPv6 as "[ip]:port").
  const std::string& RemoteAddr() const { return remote_addr_; }
  uint16_t LocalPort() const { return local_port_; }
  const Request& Req() const { return req_; }

  // Takes the connection over: from now on the server neither writes a response nor reads
  // from it, and graceful shutdown no longer waits for it. Returns nothing when the
  // connection was already taken. Must be called from the handler's own task.
  std::optional<TakenConn> TakeOver() {
    if (taken_ || !take_over_) return std::nullopt;
    auto c = take_over_();
    if (c) taken_ = true;
    return c;
  }
  bool TakenOver() const { return taken_; }

 private:
  Request& req_;
  Response res_;
  std::string remote_addr_;
  uint16_t local_port_ = 0;
  std::function<std::optional<TakenConn>()> take_over_;
  bool taken_ = false;
};

// A request handler. It may suspend (wait for replies, timers) for as long as it likes; the
// server serves other connections meanwhile. An exception ends that connection only.
using Handler = std::function<boost::asio::awaitable<void>(ResponseWriter&, Request&)>;

}  // namespace brisend::httpserver
