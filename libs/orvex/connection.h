// One RPC connection to one service instance: a TransportClient (the byte stream with its
// send and receive tasks) and an rpcClient on top (call numbering, the pending table, reply
// matching, heartbeats). Any number of coroutines may call at once; frames are written
// only by the send task and read only by the receive task, both on the connection's strand.
//
// Ending: the receive task ending (peer closed, bad frame, undecodable body) or a failed
// write closes the socket and fails every pending call at once with the end error.
#pragma once

#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/strand.hpp>

#include "libs/asio_impl/event.h"
#include "libs/orvex/context.h"
#include "libs/orvex/message.h"
#include "libs/orvex/options.h"
#include "libs/orvex/transport.h"

namespace orvex {

inline constexpr const char* kErrConnIsClosed = "connection is closed";
inline constexpr const char* kErrClientRequestTimeout = "client request timeout";
inline constexpr const char* kErrIllFormed = "service.method request ill-formed: ";

struct Call;
using DoneQueue = boost::asio::experimental::concurrent_channel<void(boost::system::error_code,
                                                                     std::shared_ptr<Call>)>;

// One call in flight. Its result fields are written only by the side that took it out of
// the pending table (or by the sender before it was entered).
struct Call {
  std::string ServiceMethod;
  Arg Args;
  Reply reply;
  orvex::Error Error;
  std::shared_ptr<DoneQueue> Done;
  uint64_t seq = 0;
  // Puts the call into its completion queue; a full queue drops the notice (logged).
  void done();
};

// Pending calls by sequence number, split in shards (mask = shards - 1).
class shardPendding {
 public:
  explicit shardPendding(uint64_t mask);
  // False when the connection has ended: the call was not entered.
  bool Add(uint64_t seq, std::shared_ptr<Call> c);
  // Finds and removes in one step; nullptr when absent.
  std::shared_ptr<Call> Remove(uint64_t seq);
  // Completes and removes every pending call with err, and refuses later Adds.
  void CloseAll(const orvex::Error& err);
  std::size_t Size();
  std::size_t Shards() const { return data_.size(); }

 private:
  struct pendingMap {
    std::shared_mutex mu;
    std::map<uint64_t, std::shared_ptr<Call>> pending;
  };
  uint64_t num_;
  std::vector<pendingMap> data_;
  std::mutex closedMu_;
  std::atomic<bool> closed_{false};
  orvex::Error closedErr_;
};

// Shard mask from the processor count (Pow2roundup(ncpu) - 1).
uint64_t panddingShardNum();

class TransportClient : public std::enable_shared_from_this<TransportClient> {
 public:
  using ReceiveFunc =
      std::function<boost::asio::awaitable<orvex::Error>(TransportClient&, Transporter&)>;
  using OnClosedFunc = std::function<void(TransportClient&, const orvex::Error&)>;
  using Executor = boost::asio::strand<boost::asio::any_io_executor>;

  // Dials the address (no time-out of its own) and makes the queues; Run starts the tasks.
  static boost::asio::awaitable<utils::Result<std::shared_ptr<TransportClient>>>
  NewTransportClientWithOptions(boost::asio::any_io_executor ex, std::string network,
                                std::string address, ReceiveFunc h, Options o);

  void Run();
  // Queues one encoded frame; waits while the queue is full. Fails once the send task ended.
  boost::asio::awaitable<utils::Error> Send(std::string frame);
  // "connection is closed" when already closing or closed. Any thread.
  utils::Error Close();
  bool IsClosed() const { return status_.IsClosing(); }
  const Status& GetStatus() const { return status_; }
  const Options& GetOptions() const { return option_; }
  Transporter& GetTransporter() { return *tr_; }
  void SetReceiveHandler(ReceiveFunc h) { receiveHandler_ = std::move(h); }
  void SetOnClosed(OnClosedFunc f) { onClosed_ = std::move(f); }
  const Executor& GetExecutor() const { return ex_; }
  // Set once the receive task has ended.
  asiox::Event& Done() { return done_; }
  std::string RemoteAddr() const { return remote_; }

  TransportClient(Executor ex, std::unique_ptr<Transporter> tr, Options o);

 private:
  boost::asio::awaitable<void> sendLoop();
  boost::asio::awaitable<void> recvLoop();
  utils::Error EndError();

  Executor ex_;
  std::unique_ptr<Transporter> tr_;
  Options option_;
  boost::asio::experimental::concurrent_channel<void(boost::system::error_code, std::string)>
      sending_;
  Status status_;
  asiox::Event done_;
  std::atomic<bool> recvEnded_{false};
  std::mutex errMu_;
  orvex::Error closingErr_;
  ReceiveFunc receiveHandler_;
  OnClosedFunc onClosed_;
  std::string remote_;
};

class rpcClient : public std::enable_shared_from_this<rpcClient> {
 public:
  static boost::asio::awaitable<utils::Result<std::shared_ptr<rpcClient>>> New(
      boost::asio::any_io_executor ex, std::string network, std::string address, Options o);

  // Starts a call; returns once its frame is queued (or the call has failed). A null
  // queue gets one of capacity 10.
  boost::asio::awaitable<std::shared_ptr<orvex::Call>> Go(Context ctx, std::string serviceMethod,
                                                          Arg args, Reply reply,
                                                          std::shared_ptr<DoneQueue> done);
  // Go, then wait for the answer or the end of the context.
  boost::asio::awaitable<orvex::Error> Call(Context ctx, std::string serviceMethod, Arg args,
                                            Reply reply);
  utils::Error Close() { return tc_->Close(); }
  bool IsClosed() const { return tc_->IsClosed(); }
  const std::shared_ptr<TransportClient>& GetTransportClient() const { return tc_; }
  std::size_t PendingCount() { return pending_.Size(); }

  rpcClient(Options o, const Codec* codec, Protocol* protocol, std::unique_ptr<MessagePool> ownPool,
            MessagePool* mp);

 private:
  boost::asio::awaitable<void> send(Context ctx, std::shared_ptr<orvex::Call> call);
  boost::asio::awaitable<orvex::Error> receive(TransportClient& tc, Transporter& tr);
  boost::asio::awaitable<void> heartbeat();

  std::shared_ptr<TransportClient> tc_;
  Protocol* protocol_;
  const Codec* codec_;
  std::unique_ptr<MessagePool> ownPool_;
  MessagePool* mp_;
  shardPendding pending_;
  Options option_;
  std::atomic<uint64_t> seq_{0};
};

}  // namespace orvex
