// Session records of client connections and HTTP login requests, and the reply channels on
// which login handlers wait for core-server answers.
//
// Ownership: a record is handed out as a shared_ptr. PutNodeContext gives up the caller's
// claim; the record goes back to the pool (cleared by Reset) only when the caller was its
// last user, so a handler still reading it after its connection closed never sees it reused
// (such a record is freed by its last user).
#pragma once

#include <array>
#include <atomic>
#include <boost/asio/any_io_executor.hpp>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "libs/asio_impl/event.h"
#include "libs/pactline/socket.h"
#include "libs/pactline/uuid.h"

namespace brisend::server {

inline constexpr std::size_t kDeviceCodeSize = 42;

// Members ordered so that no padding falls between them: a record is held by every
// handshaken connection.
struct NodeContext {
  pactline::UUID GUID;
  std::uint64_t Version = 0;
  std::uint32_t AppID = 0;
  std::uint32_t ChannelID = 0;
  std::string Host;  // login domain
  // The connection's stop signal; null for HTTP requests (their waits end on reply or timer).
  std::shared_ptr<asiox::Event> Done;
  std::uint32_t IP = 0;  // first octet most significant
  std::uint16_t ClientType = 0;
  bool IsWebsocket = false;
  std::array<std::uint8_t, kDeviceCodeSize> DeviceCode{};

  // Zeroes Version, AppID, ChannelID, ClientType, IP and DeviceCode; keeps GUID, Host,
  // IsWebsocket and Done.
  void Reset();
};

using NodeContextPtr = std::shared_ptr<NodeContext>;

// A record from the pool, filled. `done`, when given (even as null), becomes Done; without
// it Done stays as the record had it. The first min(size, 42) device-code bytes are copied.
// Any thread.
NodeContextPtr NewNodeContext(const pactline::UUID& guid, std::uint64_t version,
                              std::uint32_t appID, std::uint32_t channelID,
                              std::uint16_t clientType, std::string host,
                              std::span<const std::uint8_t> deviceCode, bool isWebsocket,
                              std::uint32_t ip,
                              std::optional<std::shared_ptr<asiox::Event>> done = std::nullopt);
// A record from the pool as its previous user left it (or a new all-zero one). Any thread.
NodeContextPtr GetNodeContext();
// Gives the caller's record back; nothing for null. The pointer is emptied. Any thread.
void PutNodeContext(NodeContextPtr& nc);
void PutNodeContext(NodeContextPtr&& nc);

// The session record a handshake attached to a client connection, or null. Any thread.
NodeContextPtr ContextOf(const pactline::Socket& s);

// Records the pool holds now (tests).
std::size_t PooledNodeContexts();

// The wait of one exchange: a queue of one place of its own, fed once by the dispatcher
// (Taken marks it fed) or by the exchange's own timer or stop-signal watcher.
struct ReplyWaiter {
  std::shared_ptr<pactline::ReplyQueue> Queue;
  std::atomic<bool> Taken{false};
};

// One reply slot of a connection GUID, and the exchanges waiting on it.
struct ReplyChannel {
  std::chrono::steady_clock::time_point Created;
  std::uint16_t MessageID = 0;
  std::shared_ptr<pactline::ReplyQueue> ReplyChan;  // one place: a reply nobody waited for
  // The exchanges waiting now, oldest first. Each is woken only through its own queue, so no
  // exchange can take another's wake-up or reply.
  std::vector<std::shared_ptr<ReplyWaiter>> Waiters;

  std::string MessageIDStr() const { return std::to_string(MessageID); }
};

// The slot for (guid, msgID), made when missing. Called before each request is sent: an
// existing slot is emptied of any late reply and its Created renewed, so a reply that came
// after its waiter gave up is never taken as the answer to the next request. The queue's
// executor is `ex` when the slot is new. Any thread (its GUID's shard lock).
std::shared_ptr<pactline::ReplyQueue> NewReplyChannel(const pactline::UUID& guid,
                                                      std::uint16_t msgID,
                                                      const boost::asio::any_io_executor& ex);
// A copy of the slot, or nothing. Any thread (its GUID's shard lock).
std::optional<ReplyChannel> GetReplyChannel(const pactline::UUID& guid, std::uint16_t msgID);
// Drops every slot of guid; queues already held stay usable. Any thread (its GUID's shard lock).
void DelReplyChannel(const pactline::UUID& guid);

// A waiter of one exchange on (guid, msgID): renews the slot as NewReplyChannel does, then
// enters a queue of one place of its own (executor ex), which the exchange awaits. Call it
// before the request is sent. Any thread (its GUID's shard lock).
std::shared_ptr<ReplyWaiter> AddReplyWaiter(const pactline::UUID& guid, std::uint16_t msgID,
                                            const boost::asio::any_io_executor& ex);
// The exchange's wait is over; nothing when the slot or the waiter is gone. Any thread.
void RemoveReplyWaiter(const pactline::UUID& guid, std::uint16_t msgID,
                       const std::shared_ptr<ReplyWaiter>& waiter);

// What became of a reply handed to (guid, msgID).
struct Delivery {
  bool Found = false;      // the slot exists
  bool Delivered = false;  // a waiter (or, with none waiting, the slot) took it
  std::chrono::steady_clock::time_point Created;  // the slot's, when found
};
// Hands a reply to the oldest waiter that can still take it; with no waiter, to the slot.
// Never waits. Any thread (its GUID's shard lock).
Delivery DeliverReplyChannel(const pactline::UUID& guid, std::uint16_t msgID,
                             const pactline::Message& reply);

}  // namespace brisend::server
