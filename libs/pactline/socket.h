// One connection of the message protocol: read loop (Decode), Filter/Notify hooks, optional
// heartbeat task, serialised sends with a write deadline, stop signal, context slot, reply
// queues; and the process-wide handler table that dispatches each message in its own task.
#pragma once

#include <algorithm>
#include <atomic>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/steady_timer.hpp>
#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <typeinfo>
#include <utility>
#include <vector>

#include "libs/asio_impl/event.h"
#include "libs/pactline/message.h"
#include "libs/pactline/stream.h"
#include "libs/pactline/uuid.h"
#include "libs/utils/error.h"

namespace pactline {

enum class SocketSide : std::uint8_t { SideUnset = 0, SideClient = 1, SideUpstream = 2 };
inline constexpr SocketSide SideClient = SocketSide::SideClient;
inline constexpr SocketSide SideUpstream = SocketSide::SideUpstream;

class Socket;
using SocketPtr = std::shared_ptr<Socket>;
namespace detail {
struct RearmList;
struct SendNode;
struct SendList;
}  // namespace detail

// Hooks of a connection's owner. Called in the read task; they must not block.
class Filter {
 public:
  virtual ~Filter() = default;
  // For each decoded message before dispatch; true: consumed (not dispatched).
  virtual bool OnMessage(Socket& s, const Message& m) = 0;
  // After each read with all buffered, undecoded input; true: drop it all undecoded.
  virtual bool OnRecv(Socket& s, std::span<const std::uint8_t> input) = 0;
};

class Notify {
 public:
  virtual ~Notify() = default;
  // The read loop has ended; called once, before the socket is closed.
  virtual void OnClose(Socket& s) = 0;
  // No input for the read time-out; the loop goes on afterwards.
  virtual void OnReadTimeOut(Socket& s) = 0;
};

// A handler runs in a task of its own with a shared reference to the socket.
using MessageHandler = std::function<boost::asio::awaitable<void>(SocketPtr, Message)>;

// Handler table: filled during start-up (before any socket runs), frozen at the first Run
// or by FreezeHandlers; rows registered later are refused with a log line. A second
// registration of an ID replaces the first.
void RegHandler(std::uint16_t id, SocketSide side, MessageHandler h);
void FreezeHandlers();
// RegisterRouteMsg (route set) is declared in message.h.

// One-slot reply queue: deliver with try_send(error_code{}, msg), await with async_receive.
using ReplyQueue =
    boost::asio::experimental::concurrent_channel<void(boost::system::error_code, Message)>;

// Default deadline for writing one whole message; a send that misses it closes the socket.
inline constexpr std::chrono::seconds kDefaultWriteTimeout{10};
// Default for the most bytes (each queued message counted with kQueuedMessageCost more) that
// may wait to be written on one socket. A peer that sends requests but never reads the
// answers would otherwise grow the queue without bound while the write deadline runs; past
// this the socket is closed.
inline constexpr std::size_t kMaxQueuedBytes = 1 << 20;
inline constexpr std::size_t kQueuedMessageCost = 64;

class Socket final : public std::enable_shared_from_this<Socket>, private ReadWaiter {
 public:
  // Use NewSocket.
  Socket(std::shared_ptr<Stream> conn, boost::asio::any_io_executor tasks);
  ~Socket();
  Socket(const Socket&) = delete;
  Socket& operator=(const Socket&) = delete;

  // Starts the heartbeat task, then runs the read loop until the connection ends; returns
  // after the socket is closed. A fault in the loop or its hooks is caught and logged; the
  // connection is then closed. Call once.
  boost::asio::awaitable<void> Run();
  // Runs Run() in a task of its own on the stream's executor; returns at once.
  void Start();

  // Writes one whole message; sends never interleave. On WebSocket the header's Flag is
  // cleared first (bodies go out unpacked). Returns the write error ("message too large",
  // "socket closed", "write timeout", or the stream's error). Any task.
  boost::asio::awaitable<utils::Error> Send(Message msg);
  // The same from plain code (hooks): queued at once, `done` (if given) gets the result on
  // the socket's task executor. Any thread.
  void SendAsync(Message msg, std::function<void(utils::Error)> done = {});
  // Writes bytes already encoded as whole messages. Any task.
  boost::asio::awaitable<utils::Error> PostByte(std::vector<std::uint8_t> bytes);

  // First call fires the stop signal; every call closes the connection. Any thread.
  void Close();

  // Dispatches a message through the handler table as the read loop does.
  void CallNotify(Message msg);

  void SetSide(SocketSide s) { side_ = s; }
  SocketSide GetSide() const { return side_; }
  // Setters below are for the owner, before Run.
  void SetFilter(std::shared_ptr<Filter> f) { filter_ = std::move(f); }
  void SetNotify(std::shared_ptr<Notify> n) { notify_ = std::move(n); }
  void SetReadTimeout(std::chrono::nanoseconds d) { readTimeOut_ = d; }
  // 0 or less: no write deadline (a stalled peer holds the queue until the cap below).
  void SetWriteTimeout(std::chrono::nanoseconds d) { writeTimeOut_ = d; }
  // The send-queue cap (kMaxQueuedBytes by default, at most 2 GiB).
  void SetMaxQueuedBytes(std::size_t n) {
    maxQueued_ = static_cast<std::uint32_t>(std::min<std::size_t>(n, 1u << 31));
  }
  void SetHeartbeatInterval(std::chrono::nanoseconds d) { heartbeatInterval_ = d; }
  void SetMaxPack(int n) { maxPack_ = n; }
  int GetMaxPack() const { return maxPack_; }
  void SetIsNeedHeartBeat(bool b) { isNeedHeartBeat_ = b; }
  bool GetIsNeedHeartBeat() const { return isNeedHeartBeat_; }
  void SetGuid(const UUID& g) { guid_ = g; }
  const UUID& GetGuid() const { return guid_; }
  void SetRemoteIP(std::uint32_t ip) { remoteIP_ = ip; }
  // WebSocket: the stored address; TCP: Ip2long of the peer's host part.
  std::uint32_t GetRemoteIP() const;
  // WebSocket: the stored address dotted; TCP: the peer address up to its last ":".
  std::string GetRemoteIPStr() const;
  void SetHost(std::string h);
  std::string GetHost() const;
  void SetIsWebsocket(bool b) { isWebsocket_ = b; }
  bool GetIsWebsocket() const { return isWebsocket_; }
  void SetDataType(std::uint8_t t) { decode_.dataType = t; }
  std::uint8_t GetDataType() const { return decode_.dataType; }

  // The owner's session record (e.g. a NodeContext); null clears it. Any thread.
  template <class T>
  void SetContext(std::shared_ptr<T> v) {
    const std::type_info* type = v ? &typeid(T) : nullptr;
    setContext(std::shared_ptr<const void>(std::move(v)), type);
  }
  void SetContext(std::nullptr_t) { setContext(nullptr, nullptr); }
  // The record when it is a T, else null. Any thread.
  template <class T>
  std::shared_ptr<T> GetContext() const {
    auto [v, type] = getContext();
    if (!type || *type != typeid(T)) return nullptr;
    return std::const_pointer_cast<T>(std::static_pointer_cast<const T>(std::move(v)));
  }

  // The stop signal: set by the first Close. Shared, so a session record may keep it.
  const std::shared_ptr<asiox::Event>& GetChReplyStop() const { return stop_; }
  bool IsClosed() const { return stop_->IsSet(); }

  // The error that ended the read loop (read failure or framing error).
  utils::Error GetLastError() const;

  // Reply queues by message ID. New returns the existing queue when there is one. Any thread.
  std::shared_ptr<ReplyQueue> NewReplyQueue(std::uint16_t id);
  std::shared_ptr<ReplyQueue> GetReplyQueue(std::uint16_t id) const;
  void DelReplyQueue(std::uint16_t id);

  Stream& GetConn() { return *conn_; }
  const boost::asio::any_io_executor& GetTaskExecutor() const { return tasks_; }

 private:
  friend struct detail::RearmList;
  struct Extra;
  // The rarely used state, made on first use. Any thread.
  Extra& extra();
  Extra* extraIfMade() const { return extra_.load(std::memory_order_acquire); }
  void setContext(std::shared_ptr<const void> v, const std::type_info* type);
  std::pair<std::shared_ptr<const void>, const std::type_info*> getContext() const;
  void OnReadable() override { onReadable(); }
  void startLoop();
  void armRead();
  void rearmLater();
  void armReadOnStream();  // armRead on the stream's executor
  void onReadable();
  void finish(utils::Error err, std::string fault, std::string stack);
  boost::asio::awaitable<void> heartbeatLoop(SocketPtr self);
  void writeNext();
  bool writeBatch(detail::SendList& batch);
  void failFront(detail::SendList& batch, utils::Error err);
  boost::asio::awaitable<void> writeRest(SocketPtr self, detail::SendList batch, std::size_t taken);
  void enqueue(std::unique_ptr<detail::SendNode> node);
  std::vector<std::uint8_t> encodeForSend(Message& msg, utils::Error& err) const;
  void dispatch(Message msg);
  bool deliverInput(std::span<const std::uint8_t> fresh, utils::Error& err);

  // Members are ordered so that none leaves padding: every connection holds a Socket.
  std::shared_ptr<Stream> conn_;
  boost::asio::any_io_executor tasks_;
  std::shared_ptr<Filter> filter_;
  std::shared_ptr<Notify> notify_;
  std::shared_ptr<asiox::Event> stop_;
  UUID guid_;
  std::chrono::nanoseconds readTimeOut_{0};
  std::chrono::nanoseconds writeTimeOut_{kDefaultWriteTimeout};
  std::chrono::nanoseconds heartbeatInterval_{std::chrono::seconds(10)};
  std::uint32_t maxQueued_ = kMaxQueuedBytes;
  int maxPack_ = 8192;
  std::uint32_t remoteIP_ = 0;
  SocketSide side_ = SocketSide::SideUnset;
  bool isWebsocket_ = false;
  bool isNeedHeartBeat_ = false;
  std::atomic<bool> closed_{false};
  // Messages not yet written, counted as kMaxQueuedBytes says: added by the senders, taken
  // off by the writer.
  std::atomic<std::uint32_t> queuedBytes_{0};

  // Read loop only (runs on the stream's executor, no coroutine while idle).
  DecodeState decode_;
  std::vector<std::uint8_t> in_;

  // Made on first use; freed with the socket. An idle client connection has none.
  std::atomic<Extra*> extra_{nullptr};

  // The send queue without a lock: senders on any thread push their message onto this stack
  // (newest first); null means no writer is scheduled. The sender that finds it null
  // schedules the one writer on the stream's executor, which takes the whole stack at a
  // time, leaving a mark that it is still writing, and drains it oldest first.
  std::atomic<detail::SendNode*> sendTop_{nullptr};

  // Guards everything below, and the members of extra_ that say so.
  mutable std::mutex mu_;
  std::shared_ptr<const void> context_;
  const std::type_info* contextType_ = nullptr;
};

// A socket over a stream with the defaults (largest packet 8192, heartbeat every 10 s,
// no read deadline, side unset). Handler tasks run on `tasks` (the process's io_context).
SocketPtr NewSocket(std::shared_ptr<Stream> conn, boost::asio::any_io_executor tasks);

}  // namespace pactline
