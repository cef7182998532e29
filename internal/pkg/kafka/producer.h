// The user-event producer: an asynchronous Kafka producer on librdkafka. Records are
// acknowledged by all in-sync replicas (acks=all); a record with a key goes to the partition
// of the FNV-1a 32-bit hash of its key, one without a key to a random partition
// (partitioner fnv1a_random, no sticky batching). One poll thread hands delivery reports to
// the callbacks, one at a time. Stop (and the destructor) flushes, so no accepted record is
// dropped by the program itself.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "libs/utils/error.h"

namespace RdKafka {
class Producer;
}

namespace brisend::kafka {

// One record as reported back: where it went, or why it failed.
struct Message {
  std::string topic;
  std::string value;
  std::optional<std::string> key;
  int32_t partition = -1;
  int64_t offset = -1;
};

using SuccessCallback = std::function<void(const Message&)>;
using ErrorCallback = std::function<void(const Message&, const utils::Error&)>;

struct ProducerOptions {
  // Extra librdkafka settings applied last (tests: test.mock.num.brokers and the like).
  std::map<std::string, std::string> extra;
  // How long creation waits for the cluster's metadata; unreachable brokers fail creation.
  std::chrono::milliseconds metadataTimeout{10000};
  // Flush time-out at Stop.
  std::chrono::milliseconds flushTimeout{30000};
};

class AsyncProducer {
 public:
  ~AsyncProducer();  // Stop()
  AsyncProducer(const AsyncProducer&) = delete;
  AsyncProducer& operator=(const AsyncProducer&) = delete;

  // Queues one record; delivery is reported later through the callbacks only. Waits (this
  // thread) while the local queue is full. "please new producer first" after Stop.
  // [thread-safe]
  utils::Error SendMessage(std::string_view topic, std::string_view value,
                           std::vector<std::string> keys = {});

  // The same without waiting: a full local queue fails at once ("kafka: Local: Queue full"),
  // so a caller on an I/O thread never stalls the other connections. [thread-safe]
  utils::Error TrySendMessage(std::string_view topic, std::string_view value,
                              std::vector<std::string> keys = {});

  // The same for coroutines: never blocks the thread; while the local queue is full the
  // coroutine waits in 5 ms steps and tries again. [thread-safe]
  boost::asio::awaitable<utils::Error> Send(std::string topic, std::string value,
                                            std::vector<std::string> keys = {});

  // Flushes what was accepted, then ends the report thread. Safe to call twice.
  void Stop();

  std::chrono::milliseconds Timeout() const { return timeout_; }
  // Records accepted but not yet reported.
  int OutQueueLen() const;

 private:
  friend utils::Result<std::shared_ptr<AsyncProducer>> NewAsyncHashProducer(
      const std::vector<std::string>&, std::chrono::nanoseconds, SuccessCallback, ErrorCallback,
      ProducerOptions);
  AsyncProducer() = default;
  void Loop();
  // One produce call; `block` waits for room in the local queue.
  utils::Error Produce(std::string_view topic, std::string_view value, const std::string* key,
                       bool block, bool* full);

  struct Reports;
  std::unique_ptr<RdKafka::Producer> producer_;
  std::unique_ptr<Reports> reports_;
  std::chrono::milliseconds timeout_{0};
  std::chrono::milliseconds flushTimeout_{0};
  std::atomic<bool> chClose_{false};
  std::atomic<bool> stopped_{false};
  std::thread loop_;
};

// Makes the producer on the brokers. `timeout` is how long the broker waits for all in-sync
// replicas; below 1 ms (the protocol counts whole milliseconds) 10 s is used. A failure gives
// "new async producer failed: <library text>".
utils::Result<std::shared_ptr<AsyncProducer>> NewAsyncHashProducer(
    const std::vector<std::string>& brokers, std::chrono::nanoseconds timeout,
    SuccessCallback onSuccess, ErrorCallback onError, ProducerOptions opt = {});

// SendMessage on a producer that may be absent: no producer sends nothing and is no error.
utils::Error SendMessage(AsyncProducer* p, std::string_view topic, std::string_view value,
                         std::vector<std::string> keys = {});
// TrySendMessage on a producer that may be absent, likewise.
utils::Error TrySendMessage(AsyncProducer* p, std::string_view topic, std::string_view value,
                            std::vector<std::string> keys = {});

// The partition a keyed record goes to (FNV-1a 32-bit of the key, modulo the count).
int32_t HashPartition(std::string_view key, int32_t partitions);

}  // namespace brisend::kafka
