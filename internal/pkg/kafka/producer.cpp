#include "internal/pkg/kafka/producer.h"

#include <pthread.h>

#include <librdkafka/rdkafkacpp.h>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <mutex>

namespace brisend::kafka {

struct AsyncProducer::Reports : public RdKafka::DeliveryReportCb {
  SuccessCallback onSuccess;
  ErrorCallback onError;

  void dr_cb(RdKafka::Message& m) override {
    Message out;
    out.topic = m.topic_name();
    if (m.payload()) out.value.assign(static_cast<const char*>(m.payload()), m.len());
    if (const std::string* k = m.key()) out.key = *k;
    out.partition = m.partition();
    out.offset = m.offset();
    if (m.err() == RdKafka::ERR_NO_ERROR) {
      if (onSuccess) onSuccess(out);
    } else if (onError) {
      onError(out, utils::Error(m.errstr()));
    }
  }
};

int32_t HashPartition(std::string_view key, int32_t partitions) {
  uint32_t h = 0x811c9dc5u;
  for (unsigned char c : key) {
    h ^= c;
    h *= 0x01000193u;
  }
  if (partitions <= 0) return -1;
  // The hash is taken as a signed 32-bit number, and a negative remainder made positive.
  int32_t p = static_cast<int32_t>(h) % partitions;
  return p < 0 ? -p : p;
}

namespace {

std::string Join(const std::vector<std::string>& v) {
  std::string s;
  for (const auto& b : v) {
    if (!s.empty()) s += ',';
    s += b;
  }
  return s;
}

}  // namespace

utils::Result<std::shared_ptr<AsyncProducer>> NewAsyncHashProducer(
    const std::vector<std::string>& brokers, std::chrono::nanoseconds timeout,
    SuccessCallback onSuccess, ErrorCallback onError, ProducerOptions opt) {
  auto fail = [](const std::string& why) {
    return utils::Error("new async producer failed: " + why);
  };
  std::shared_ptr<AsyncProducer> p(new AsyncProducer());
  p->reports_ = std::make_unique<AsyncProducer::Reports>();
  p->reports_->onSuccess = std::move(onSuccess);
  p->reports_->onError = std::move(onError);
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(timeout);
  if (ms.count() < 1) ms = std::chrono::milliseconds(10000);
  if (ms.count() > 900000) ms = std::chrono::milliseconds(900000);
  p->timeout_ = ms;
  p->flushTimeout_ = opt.flushTimeout;

  std::unique_ptr<RdKafka::Conf> conf(RdKafka::Conf::create(RdKafka::Conf::CONF_GLOBAL));
  std::string err;
  std::vector<std::pair<std::string, std::string>> settings = {
      {"bootstrap.servers", Join(brokers)},
      {"acks", "all"},
      {"partitioner", "fnv1a_random"},
      {"sticky.partitioning.linger.ms", "0"},
      {"request.timeout.ms", std::to_string(ms.count())},
      {"client.id", "brisend"},
  };
  for (const auto& kv : opt.extra) settings.emplace_back(kv);
  for (const auto& [k, v] : settings) {
    if (conf->set(k, v, err) != RdKafka::Conf::CONF_OK) return fail(err);
  }
  if (conf->set("dr_cb", static_cast<RdKafka::DeliveryReportCb*>(p->reports_.get()), err) !=
      RdKafka::Conf::CONF_OK) {
    return fail(err);
  }
  p->producer_.reset(RdKafka::Producer::create(conf.get(), err));
  if (!p->producer_) return fail(err);
  // Fetch the cluster's metadata now, so that a cluster nobody can reach fails start-up.
  RdKafka::Metadata* md = nullptr;
  RdKafka::ErrorCode ec =
      p->producer_->metadata(true, nullptr, &md, static_cast<int>(opt.metadataTimeout.count()));
  delete md;
  if (ec != RdKafka::ERR_NO_ERROR) {
    p->producer_.reset();
    return fail(RdKafka::err2str(ec));
  }
  p->loop_ = std::thread([raw = p.get()] {
    pthread_setname_np(pthread_self(), "kafka-poll");
    raw->Loop();
  });
  return p;
}

void AsyncProducer::Loop() {
  while (!chClose_.load(std::memory_order_acquire)) producer_->poll(100);
}

utils::Error AsyncProducer::Produce(std::string_view topic, std::string_view value,
                                    const std::string* key, bool block, bool* full) {
  if (full) *full = false;
  if (!producer_ || stopped_.load(std::memory_order_acquire)) {
    return utils::Error("please new producer first");
  }
  int flags = RdKafka::Producer::RK_MSG_COPY | (block ? RdKafka::Producer::RK_MSG_BLOCK : 0);
  RdKafka::ErrorCode ec = producer_->produce(
      std::string(topic), RdKafka::Topic::PARTITION_UA, flags, const_cast<char*>(value.data()),
      value.size(), key ? key->data() : nullptr, key ? key->size() : 0, 0, nullptr);
  if (ec == RdKafka::ERR__QUEUE_FULL && full) *full = true;
  if (ec != RdKafka::ERR_NO_ERROR) return utils::Error("kafka: " + RdKafka::err2str(ec));
  return {};
}

utils::Error AsyncProducer::SendMessage(std::string_view topic, std::string_view value,
                                        std::vector<std::string> keys) {
  // RK_MSG_BLOCK: wait while the local queue is full; the poll thread drains it.
  return Produce(topic, value, keys.empty() ? nullptr : &keys.front(), true, nullptr);
}

utils::Error AsyncProducer::TrySendMessage(std::string_view topic, std::string_view value,
                                           std::vector<std::string> keys) {
  return Produce(topic, value, keys.empty() ? nullptr : &keys.front(), false, nullptr);
}

boost::asio::awaitable<utils::Error> AsyncProducer::Send(std::string topic, std::string value,
                                                         std::vector<std::string> keys) {
  const std::string* key = keys.empty() ? nullptr : &keys.front();
  for (;;) {
    bool full = false;
    utils::Error err = Produce(topic, value, key, false, &full);
    if (!full) co_return err;
    boost::asio::steady_timer t(co_await boost::asio::this_coro::executor,
                                std::chrono::milliseconds(5));
    co_await t.async_wait(boost::asio::use_awaitable);
  }
}

int AsyncProducer::OutQueueLen() const {
  return producer_ ? producer_->outq_len() : 0;
}

void AsyncProducer::Stop() {
  if (stopped_.exchange(true)) return;
  chClose_.store(true, std::memory_order_release);
  if (loop_.joinable()) loop_.join();
  // Reports of the flush run here, after the poll thread ended: still one at a time.
  if (producer_) producer_->flush(static_cast<int>(flushTimeout_.count()));
}

AsyncProducer::~AsyncProducer() {
  Stop();
  producer_.reset();
}

utils::Error SendMessage(AsyncProducer* p, std::string_view topic, std::string_view value,
                         std::vector<std::string> keys) {
  if (!p) return {};
  return p->SendMessage(topic, value, std::move(keys));
}

utils::Error TrySendMessage(AsyncProducer* p, std::string_view topic, std::string_view value,
                            std::vector<std::string> keys) {
  if (!p) return {};
  return p->TrySendMessage(topic, value, std::move(keys));
}

}  // namespace brisend::kafka
