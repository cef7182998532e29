// HTTP/1.1 server on Boost.Beast, serving one handler (usually a route table). Keep-alive,
// pipelining, "Expect: 100-continue", a 64 KiB header limit and a 1 MiB body limit. No
// thread per connection: each connection is a coroutine on a strand of its own.
//
// Graceful shutdown stops listening, closes connections that wait for a request and waits
// for requests in progress to finish; connections a handler took over are not waited for.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "internal/httpserver/handler.h"
#include "libs/utils/error.h"

namespace brisend::httpserver {

struct ServerOptions {
  std::size_t header_limit = 64 * 1024;  // request line and header fields
  std::size_t body_limit = 1024 * 1024;
};

// The error Serve returns after Shutdown.
inline constexpr std::string_view kServerClosed = "http: Server closed";
bool IsServerClosed(const utils::Error& e);

// Opens, binds and listens `acc` on address:port (reuse_address set). The unspecified IPv6
// address ("::", what an empty host means) listens dual-stack, v6_only off, so clients of
// both families connect; where the machine has no IPv6 it listens on every IPv4 address.
boost::system::error_code OpenListener(boost::asio::ip::tcp::acceptor& acc,
                                       const boost::asio::ip::address& address, std::uint16_t port);

// The response's bytes as Beast's serializer writes them (status line, the fields in their
// order, a blank line, the body) into out; false for a chunked response, which it leaves to
// Beast.
bool SerializeResponse(const Response& res, std::string& out);

class Server {
 public:
  Server(boost::asio::any_io_executor ex, Handler handler, ServerOptions opts = {});
  ~Server();  // closes the listener; running connections keep what they need
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // Opens the listener: "host:port", ":port" (every address) or "[v6]:port"; port 0 picks
  // a free one. Any thread.
  utils::Error Listen(std::string_view address);
  // The listener's port (after Listen), 0 before.
  uint16_t Port() const;

  // Accepts and serves until Shutdown (then returns kServerClosed) or a listener failure.
  // Accept errors from exhausted descriptors or memory back off (5 ms doubling to 1 s) rather
  // than spin. Run it in a task of its own.
  boost::asio::awaitable<utils::Error> Serve();
  // Listen, then Serve.
  boost::asio::awaitable<utils::Error> ListenAndServe(std::string address);

  // Graceful shutdown (see the top of this file). Shutdown blocks its caller until the
  // requests in progress are done: never call it from a thread that runs this server's
  // executor. ShutdownAsync does the same for a coroutine. Later calls only wait again.
  void Shutdown();
  boost::asio::awaitable<void> ShutdownAsync();

  // Connections currently served (taken-over ones excluded). Any thread.
  std::size_t ActiveConnections() const;

  struct State;

 private:
  std::shared_ptr<State> st_;
};

}  // namespace brisend::httpserver
