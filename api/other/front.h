// The channel-login front: client message 22 in, message 23 out, and RouteHandler, which
// both message 22 and the HTTP endpoint "/loginbyother" end in.
//
// Message 22 body (client to server, little-endian):
//   offset  width  field
//   0       8      key      uint64, opaque, echoed in the reply
//   8       1      -        not read
//   9       n + 1  URI      the login URI, n bytes, then one zero byte
//   10 + n  rest   query    "name=value" pairs joined by "&", percent-escaped
//
// Message 23 body (server to client; default header, no route header):
//   0       8      key      the request's key (0 when the body was shorter than 9 bytes)
//   8       4      200      uint32
//   12      m      text     the reply text (a Lua table, UTF-8)
//   12 + m  1      0
//
// RouteHandler holds one slot of the limiter "core" for the whole request and picks by the
// CRC-32 of the URI's first segment (or by a "register" / "captcha" segment) what follows:
// the channel login, the account registration or the SMS-code request.
//
// Parameters that belong to the verifiers (thirdparty/owned_params.h) are dropped from what
// the client sent before anything else reads the request.
//
// [thread-safe] Everything here may run in many request tasks at once.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "api/other/other.h"
#include "internal/pkg/thirdparty/params.h"
#include "internal/server/node_context.h"
#include "libs/pactline/message.h"
#include "libs/pactline/socket.h"
#include "libs/utils/error.h"

namespace brisend::rate {
class Limiter;
}

namespace brisend::other {

inline constexpr std::size_t kLoginByOtherMinBody = 9;
inline constexpr std::size_t kLoginByOtherURIAt = 9;
inline constexpr std::uint32_t kLoginByOtherReplyMark = 200;
inline constexpr std::size_t kLoginByOtherReplyHead = 12;  // key + mark

inline constexpr std::string_view kErrBadMessage = "bad message";
inline constexpr std::string_view kErrNoNodeContext = "node context is empty";
inline constexpr std::string_view kErrConcurrentCore = "concurrent limited core";
inline constexpr std::string_view kErrUnknownURI = "unknown uri";
inline constexpr std::string_view kErrTooManyQueued = "too many channel logins on connection";

// Channel logins of one connection run one after the other (they share the connection's
// reply slots); at most this many wait for their turn, later ones are answered busy.
inline constexpr std::size_t kMaxQueuedPerConnection = 8;

// The turn of one channel login on its connection, held from Take until destruction. Take
// waits while an earlier login of the same connection GUID holds the turn (first come, first
// served) and answers false at once when kMaxQueuedPerConnection already wait. One task owns
// an instance; different instances may run on any threads.
class ConnectionTurn {
 public:
  explicit ConnectionTurn(const pactline::UUID& guid) : guid_(guid) {}
  ~ConnectionTurn();
  ConnectionTurn(const ConnectionTurn&) = delete;
  ConnectionTurn& operator=(const ConnectionTurn&) = delete;
  boost::asio::awaitable<bool> Take();

  using Channel = boost::asio::experimental::concurrent_channel<void(boost::system::error_code)>;

 private:
  pactline::UUID guid_;
  std::shared_ptr<Channel> ch_;  // one token: sent to take the turn, received to give it back
  bool held_ = false;
};

// A login URI without its scheme, and its path segments (at least one; the first trimmed of
// spaces, the others as sent).
struct LoginURI {
  std::string text;
  std::vector<std::string> segments;
};
// Message 22: a leading "https://" is removed, then a leading "http://" of what remains.
LoginURI SplitMessageURI(std::string_view raw);
// "/loginbyother": "https://" or else "http://" is removed, only one of them.
LoginURI SplitHTTPURI(std::string_view raw);

// The request of a channel login: Params from the session record, the segments and the
// parsed query, with the verifier-owned names dropped. An error of the query (a malformed
// escape in a name) is returned; the Params then hold what parsed.
std::pair<thirdparty::Params, ::utils::Error> NewParams(server::NodeContextPtr node,
                                                        std::vector<std::string> segments,
                                                        std::string_view query);

// A decoded message 22.
struct LoginByOtherRequest {
  std::uint64_t key = 0;
  std::string uri;  // without its scheme
  thirdparty::Params params;
};
// Decodes message 22 for the session record node (null: "node context is empty"). Errors:
// "bad message" (short body, no zero byte after the URI), "bad params(...)" (the query's
// error, never the query itself). key is set whenever the body has 9 bytes. Pure.
std::pair<LoginByOtherRequest, ::utils::Error> parseParams(const server::NodeContextPtr& node,
                                                           std::span<const std::uint8_t> body);

// What a request is, by its URI.
enum class Route { Channel, Register, Captcha, Unknown };
struct RouteChoice {
  Route route = Route::Unknown;
  std::string key;  // channel key (Route::Channel)
};
RouteChoice ChooseRoute(std::string_view uri, const thirdparty::Params& params);

// The message 23 body and message.
std::vector<std::uint8_t> EncodeLoginByOtherReply(std::uint64_t key, std::string_view text);
pactline::Message NewLoginByOtherReply(std::uint64_t key, std::string_view text);

// The reply text with the value of logindata left out (for the log).
std::string WithoutLoginData(std::string_view reply);
// "[a b c]": the parameter names, never their values (for the log).
std::string ParamNames(const thirdparty::Params& params);

// Routes one request and returns its reply text, with an error for the log only. Holds a
// slot of "core" until it returns.
boost::asio::awaitable<ReplyText> RouteHandler(std::string uri, thirdparty::Params& params);

// Handler of message 22 (client side): answers message 23 on every way out.
boost::asio::awaitable<void> LoginByOther(pactline::SocketPtr s, pactline::Message m);

// Start-up registration: 22 (client side), the LoginByOtherReply dispatcher for 20504,
// 20508, 21755 and 21772 (upstream side) and the route marks of 20508, 21755 and 21772.
void Register();

// The steps RouteHandler hands a request to, and the limiter it holds. Empty members use the
// package's own (doThirdpartyLogin, Register, Captcha, the limiter "core"). Tests only; not
// while requests run.
struct FrontSteps {
  std::function<boost::asio::awaitable<ReplyText>(std::string key, thirdparty::Params& p)> login;
  std::function<boost::asio::awaitable<ReplyText>(thirdparty::Params& p)> registration;
  std::function<boost::asio::awaitable<ReplyText>(std::string phone)> captcha;
  rate::Limiter* core = nullptr;
};
void SetFrontStepsForTest(FrontSteps steps);

}  // namespace brisend::other
