// The exchange every login handler has with a core server (user server or database server)
// over the parent link, and the dispatch of the core servers' routed replies to the waiting
// handlers.
//
// Exchange, in order; each step runs only when the previous ones passed:
//   1. one slot of the limiter (default limiter)        refused: 11, limiterText
//   2. the caller's gate, when it has one                refused: the gate's code and text
//   3. an entry of the breaker (default "corecb")        refused: 11, "circuit breaker is open"
//   4. the target: user server (GetUserServer)           none known: 255, "user server is offline"
//      or database server (ToServer 0, ServerType 1)
//   5. the request: requestID, route header, body
//        route: GUID = node.GUID, FromServer = login-server ID, ToServer, ServerType, Reserved 0
//   6. a waiter of this exchange on the reply slot (node.GUID, replyID), before the send;
//      the slot is emptied of a reply nobody waited for
//   7. Send on the parent link                          failed: 255, the send's error
//   8. wait for the first of: the reply                 -> decode (the caller's decoder)
//                             the timer (wait)          -> 255, "timeout"
//                             node.Done                 -> 255, cancelText
// The slot and the breaker entry are held until Exchange returns, on every way out; the
// breaker is told no error (only the duration reaches it). The exchange logs nothing: the
// caller logs its failure and records its own duration metric.
//
// Reply dispatch: DeliverReply hands a routed reply to the oldest exchange of its slot still
// waiting (or, with none waiting, leaves it in the slot) without waiting, or logs the
// caller's failure text and drops it (no route header, no slot, full slot). Each exchange
// ends on its own reply, its own timer or node.Done, whatever the others of the connection
// do.
//
// [thread-safe] Everything here may be called from any task at once.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/server/node_context.h"
#include "libs/pactline/message.h"
#include "libs/pactline/socket.h"
#include "libs/utils/error.h"

namespace brisend::rate {
class Limiter;
}
namespace brisend::circuitbreaker {
class Breakers;
}

namespace brisend::roundtrip {

inline constexpr std::uint8_t kCodeConcurrentLimited = 11;
inline constexpr std::uint8_t kCodeUnknown = 255;
inline constexpr std::chrono::seconds kDefaultWait{10};

inline constexpr std::string_view kErrBreakerOpen = "circuit breaker is open";
inline constexpr std::string_view kErrUserOffline = "user server is offline";
inline constexpr std::string_view kErrTimeout = "timeout";
// No parent link (not dialled yet, or gone): the request cannot be sent.
inline constexpr std::string_view kErrNoParent = "parent link is offline";

enum class Target { User, Database };

// A failed step: the code for the client's reply and the error text for the log.
// An empty err means the step passed.
struct Failure {
  std::uint8_t code = kCodeUnknown;
  ::utils::Error err;
  explicit operator bool() const { return static_cast<bool>(err); }
};

// The caller's own gate (step 2); a Failure with err set refuses.
using Gate = std::function<boost::asio::awaitable<Failure>()>;
// Reads the reply (the whole routed message) into the caller's own record, which the decoder
// captures; a Failure with err set fails the exchange with its code and text.
using Decoder = std::function<Failure(const pactline::Message& reply)>;

// Where the exchange finds the parent link, this server's ID and the user server. The
// default reads the center link state (center::GetParentSocket and friends); tests may give
// their own.
struct Upstream {
  std::function<pactline::SocketPtr()> parent;
  std::function<std::uint32_t()> loginServerID;
  // The user server's ID and type; nothing when none is known.
  std::function<std::optional<std::pair<std::uint32_t, std::uint32_t>>()> userServer;
};
const Upstream& DefaultUpstream();

// Per-caller parameters.
struct Params {
  std::string_view limiterText;  // "concurrent lilmited" / "concurrent limited"
  std::string_view cancelText;   // "canceled by peer" / "cancel by peer"
  Target target = Target::User;
  std::uint16_t requestID = 0;
  std::uint16_t replyID = 0;
  std::chrono::nanoseconds wait = kDefaultWait;
  Gate gate;                                     // optional
  Decoder decode;                                // required
  rate::Limiter* limiter = nullptr;              // null: the default limiter
  std::string_view breaker = "corecb";           // resource name
  circuitbreaker::Breakers* breakers = nullptr;  // null: the process-wide breakers
  const Upstream* upstream = nullptr;            // null: DefaultUpstream()
};

// Builds the routed request of step 5 (exposed for tests and for callers that send a
// request without waiting). routeTo/serverType as step 4 chose them.
pactline::Message BuildRequest(const server::NodeContext& node, std::uint16_t requestID,
                               std::uint16_t fromServer, std::uint16_t toServer,
                               std::uint16_t serverType, std::vector<std::uint8_t> body);

// Runs steps 1 to 8. Returns no Failure (err empty) when the decoder accepted the reply.
// The coroutine must run on an executor that stays alive for the wait.
boost::asio::awaitable<Failure> Exchange(const server::NodeContext& node, const Params& p,
                                         std::vector<std::uint8_t> body);

// Texts of one reply dispatcher.
struct DispatchTexts {
  std::string_view failure;         // "username login reply failed"
  std::string_view missingChannel;  // "client is offline"
  std::string_view fullSlot;        // "channel was blocked"
};

// The three dispatchers of the parent link. AllocRoleReply (20489) and LoginByUsernameReply
// (21742) look up their own reply ID; LoginByOtherReply (20504, 20508, 21755, 21772) looks up
// the ID of the message in hand.
inline constexpr DispatchTexts kAllocRoleReplyTexts{"alloc role reply failed", "client is offline",
                                                    "channel was blocked"};
inline constexpr DispatchTexts kUsernameLoginReplyTexts{"username login reply failed",
                                                        "client is offline", "channel was blocked"};
inline constexpr DispatchTexts kOtherLoginReplyTexts{"other login reply failed",
                                                     "client if offline", "channel was blacked"};

// Hands a routed reply to the slot (route GUID, lookupID): no route header -> log failure
// with err "bad message"; no slot -> log with rid, guid, err missingChannel; full slot ->
// log with fullSlot. On delivery records "platform_reply_<MessageID>" with the milliseconds
// since the slot's Created. Never waits. Returns true when delivered.
bool DeliverReply(const pactline::Message& reply, std::uint16_t lookupID,
                  const DispatchTexts& texts);

// Text of the current stack, for the "panic" lines of handlers that catch a fault.
std::string StackText();
// Text of a caught fault (an exception's what(), or "unknown fault").
std::string FaultText(const std::exception_ptr& e);

}  // namespace brisend::roundtrip
