// Guest login (message 9 -> user server 21773/21742 -> hall -> reply 3 or 4) and role
// allocation (message 14 -> database server 20488/20489 -> reply 15), with the dispatcher of
// the database server's 20489 replies. Records of the wire: msg.h.
//
// Every way out of a handler sends exactly one reply, and records its duration under
// "loginbyguest" or "allocrole"; the exchange releases its limiter slot and breaker entry.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <utility>

#include "api/guest/msg.h"
#include "internal/server/node_context.h"
#include "libs/pactline/message.h"
#include "libs/pactline/socket.h"
#include "libs/utils/error.h"

namespace brisend::guest {

inline constexpr std::string_view kLimiterText = "concurrent lilmited";
inline constexpr std::string_view kLoginCancelText = "canceled by peer";
inline constexpr std::string_view kAllocCancelText = "cancel by peer";
// The error logged when a login arrives before an accepted handshake.
inline constexpr std::string_view kErrNoSession = "no session record: handshake first";

struct GuestLoginResult {
  std::optional<MsgLoginByGuestSuccess> success;  // only on success
  std::uint8_t code = 255;                        // 0 on success
  std::uint32_t userID = 0;                       // a locked account's user ID on refusal 5
  ::utils::Error err;
};

// The exchange with the user server, the hall choice and the login record. `node` must stay
// alive until the coroutine ends (the message handler and the HTTP endpoint hold it).
boost::asio::awaitable<GuestLoginResult> DoLoginByGuest(const server::NodeContext& node,
                                                        const MsgRouteLoginByGuestV3& req);
// The exchange with the database server and the registration record. A reply is present
// only when the database server answered.
boost::asio::awaitable<std::pair<std::optional<MsgAllocRoleReply>, ::utils::Error>> DoAllocRole(
    const server::NodeContext& node, const MsgRouteAllocRole& req);

// Message handlers (client side): 9 and 14.
boost::asio::awaitable<void> LoginByGuest(pactline::SocketPtr s, pactline::Message m);
boost::asio::awaitable<void> AllocRole(pactline::SocketPtr s, pactline::Message m);
// Dispatcher of 20489 on the parent link.
boost::asio::awaitable<void> AllocRoleReply(pactline::SocketPtr s, pactline::Message m);

// Enters 9, 14 (client side) and 20489 (upstream side), and the 21742 dispatcher on which
// guest login waits. Call once at start-up.
void Register();

// The device weight for hall choice (default, or when f is empty: the environment's
// "userweight" lookup). Tests give their own.
using WeightFunc = std::function<boost::asio::awaitable<std::int64_t>(std::string deviceCode)>;
void SetWeightFunc(WeightFunc f);
// How long an exchange waits for its reply (10 s; tests shorten it). Start-up only.
void SetReplyWait(std::chrono::nanoseconds d);

// The session record attached to a client connection, or null.
server::NodeContextPtr ContextOf(const pactline::Socket& s);

}  // namespace brisend::guest
