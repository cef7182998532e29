// Outbound HTTP on libcurl. A coroutine's request runs on the libcurl multi handle of the
// caller's io_context, driven by the event loop (multi.h): the call is a suspended coroutine,
// never a parked thread, and thousands can be in flight on one I/O thread. Perform is the
// blocking form for the start-up path.
//
// Rules that hold on every path:
//  - server certificates are verified (SetCAFile adds trust anchors for tests; nothing turns
//    verification off);
//  - libcurl adds no header of its own beyond Host, the length or chunking, and what the
//    caller set: no Accept, no Expect, no default Content-Type;
//  - proxies come from HTTP_PROXY / HTTPS_PROXY / NO_PROXY (upper or lower case); loopback
//    hosts never go through a proxy;
//  - only http and https URLs, also after redirects;
//  - error texts carry the URL without its query.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "libs/utils/error.h"

namespace brisend::httpclient {

using HeaderList = std::vector<std::pair<std::string, std::string>>;
using Clock = std::chrono::steady_clock;

// What limits a call: its deadline (or none, for Background). A default-made Context is
// "no context" and is refused by the calls that need one.
class Context {
 public:
  Context() = default;
  static Context Background() { return Context(true, std::nullopt); }
  static Context WithDeadline(Clock::time_point d) { return Context(true, d); }
  static Context WithTimeout(Clock::duration d) { return Context(true, Clock::now() + d); }
  bool Valid() const { return valid_; }
  const std::optional<Clock::time_point>& Deadline() const { return deadline_; }

 private:
  Context(bool v, std::optional<Clock::time_point> d) : valid_(v), deadline_(d) {}
  bool valid_ = false;
  std::optional<Clock::time_point> deadline_;
};

struct Request {
  std::string method = "GET";
  std::string url;
  HeaderList headers;  // sent as given, in order
  std::string body;
  bool has_body = false;  // send body with its length (also when empty)
  bool chunked = false;   // send body chunked, without a length
  Context ctx = Context::Background();
  // Redirects are followed unless this is false (a 3xx is then the response).
  bool follow_redirects = true;
  // When set, asked for every address the request is about to connect to (as resolved once
  // by the transfer itself); false refuses that address before anything is sent to it. Such a
  // request connects directly (no proxy) on fresh connections only, so every peer is asked.
  std::function<bool(const struct sockaddr* addr)> allow_peer;
};

struct Response {
  int status_code = 0;
  std::string status;  // "404 Not Found"
  HeaderList headers;
  std::string body;
  std::string Header(std::string_view name) const;
};

// How a request travels.
struct Transport {
  // Which connection cache of the event loop keeps the connection: the shared one (at most
  // 100 idle connections over all hosts) or the fast client's (per host, up to its gate).
  enum class Pool { kShared, kFast };
  Pool pool = Pool::kShared;
  std::chrono::milliseconds connect_timeout{30000};
  std::chrono::milliseconds timeout{0};  // whole exchange; 0: none
  bool use_proxy = true;
  bool share_connections = true;  // keep and reuse connections across calls
  bool http2 = false;             // attempt HTTP/2 over TLS
  std::chrono::seconds keepalive{30};
  std::chrono::seconds idle_timeout{90};  // an idle kept connection is not reused after this
  size_t max_body = 16 << 20;
};

// Blocking; any thread (not an I/O thread).
::utils::Result<Response> Perform(const Request& req, const Transport& tr);
// The same on the event loop of the caller's io_context; resumes on the caller's executor.
// Cancelling the wait (awaitable_operators, a cancellation slot) ends the transfer at once
// with "context canceled" and closes its connection.
boost::asio::awaitable<::utils::Result<Response>> AsyncPerform(Request req, Transport tr);

// Trust anchors besides the system's (a PEM file), for every outbound call. Tests only.
void SetCAFile(std::string path);
std::string CAFile();

// "content-type" -> "Content-Type"; a name with characters outside the token set is kept.
std::string CanonicalHeaderKey(std::string_view name);
// "Get", "Post", ... as error texts name a method.
std::string MethodTitle(std::string_view method);
// The reason phrase of a status code ("" when unknown).
std::string_view StatusText(int code);

}  // namespace brisend::httpclient
