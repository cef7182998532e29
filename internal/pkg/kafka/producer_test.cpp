/*
 * Exercises the producer against librdkafka's in-process mock brokers. The delivery tests create a
 * topic, build a producer whose two callbacks append to a Recorder, send, and call Stop before
 * counting the reports. A send's return value only tells whether the record was accepted; its
 * delivery or failure arrives later through a callback. The cluster and the Recorder are declared
 * before the producer, so they outlive it and the pointer held by the callbacks stays valid.
 */
#include "internal/pkg/kafka/producer.h"

#include <gtest/gtest.h>
#include <librdkafka/rdkafka.h>
#include <librdkafka/rdkafka_mock.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <mutex>
#include <set>

#include "testkit/stores/stores.h"

namespace brisend::kafka {
namespace {

// librdkafka's in-process mock cluster, owned by a handle of its own.
class MockCluster {
 public:
  // On success rd_kafka_new takes ownership of conf, so it is not freed here.
  explicit MockCluster(int brokers) {
    char err[256];
    rd_kafka_conf_t* conf = rd_kafka_conf_new();
    rk_ = rd_kafka_new(RD_KAFKA_PRODUCER, conf, err, sizeof err);
    mc_ = rd_kafka_mock_cluster_new(rk_, brokers);
  }
  ~MockCluster() {
    // The mock cluster was created on rk_, so it must go before that handle.
    rd_kafka_mock_cluster_destroy(mc_);
    rd_kafka_destroy(rk_);
  }
  // Splits the comma-separated bootstrap list, so "a:1,b:2" gives "a:1" and "b:2". With no comma
  // the whole string is the single entry, even when it is empty.
  std::vector<std::string> Brokers() const {
    std::vector<std::string> out;
    std::string all = rd_kafka_mock_cluster_bootstraps(mc_);
    std::size_t pos = 0;
    while (pos <= all.size()) {
      auto c = all.find(',', pos);
      out.push_back(all.substr(pos, c == std::string::npos ? std::string::npos : c - pos));
      if (c == std::string::npos) break;
      pos = c + 1;
    }
    return out;
  }
  rd_kafka_mock_cluster_t* get() { return mc_; }

 private:
  rd_kafka_t* rk_ = nullptr;
  rd_kafka_mock_cluster_t* mc_ = nullptr;
};

// Both callbacks capture this, so a Recorder must stay in place until the producer is done with
// them. The mutex covers reports arriving on another thread; tests read the lists unlocked, after
// Stop.
struct Recorder {
  std::mutex mu;
  std::vector<Message> ok;
  std::vector<std::pair<Message, std::string>> failed;
  SuccessCallback Success() {
    return [this](const Message& m) {
      std::lock_guard lk(mu);
      ok.push_back(m);
    };
  }
  ErrorCallback Failure() {
    return [this](const Message& m, const utils::Error& e) {
      std::lock_guard lk(mu);
      failed.emplace_back(m, e.Text());
    };
  }
};

TEST(KafkaProducer, DeliversWithHashAndRandomPartitions) {
  MockCluster mc(3);
  ASSERT_EQ(rd_kafka_mock_topic_create(mc.get(), "events", 4, 3), RD_KAFKA_RESP_ERR_NO_ERROR);
  Recorder rec;
  auto p = NewAsyncHashProducer(mc.Brokers(), std::chrono::nanoseconds(10), rec.Success(),
                                rec.Failure());
  ASSERT_TRUE(p) << p.error().Text();
  // The 10 ns passed above is expected to come out as a timeout of 10,000 ms, not to be kept.
  EXPECT_EQ((*p)->Timeout(), std::chrono::milliseconds(10000));
  constexpr int kN = 40;
  for (int i = 0; i < kN; ++i) {
    std::string v = "{\"n\":" + std::to_string(i) + "}";
    EXPECT_FALSE((*p)->SendMessage("events", v));
    EXPECT_FALSE((*p)->SendMessage("events", v, {"user-" + std::to_string(i)}));
  }
  (*p)->Stop();  // flushes: every accepted record is reported before Stop returns
  ASSERT_EQ(rec.ok.size(), 2u * kN);
  EXPECT_TRUE(rec.failed.empty());
  std::set<int32_t> keyless;
  for (const auto& m : rec.ok) {
    EXPECT_EQ(m.topic, "events");
    EXPECT_EQ(m.value.rfind("{\"n\":", 0), 0u);
    EXPECT_GE(m.offset, 0);
    if (m.key) {
      // The 4 must match the partition count given when the topic was created.
      EXPECT_EQ(m.partition, HashPartition(*m.key, 4)) << *m.key;
    } else {
      keyless.insert(m.partition);
    }
  }
  EXPECT_GT(keyless.size(), 1u);  // not stuck to one partition
  EXPECT_EQ((*p)->SendMessage("events", "late").Text(), "please new producer first");
}

TEST(KafkaProducer, RejectedRecordReachesFailureCallback) {
  MockCluster mc(1);
  ASSERT_EQ(rd_kafka_mock_topic_create(mc.get(), "denied", 1, 1), RD_KAFKA_RESP_ERR_NO_ERROR);
  constexpr int16_t kProduceApi = 0;  // Kafka protocol API key of Produce
  // Queues a single error for the next Produce request. One is enough because librdkafka treats an
  // authorization failure as permanent; a retried request would find no error left and succeed.
  rd_kafka_mock_push_request_errors(mc.get(), kProduceApi, 1,
                                    RD_KAFKA_RESP_ERR_TOPIC_AUTHORIZATION_FAILED);
  Recorder rec;
  auto p =
      NewAsyncHashProducer(mc.Brokers(), std::chrono::seconds(5), rec.Success(), rec.Failure());
  ASSERT_TRUE(p) << p.error().Text();
  EXPECT_FALSE((*p)->SendMessage("denied", "x"));
  (*p)->Stop();
  ASSERT_EQ(rec.failed.size(), 1u);
  EXPECT_EQ(rec.failed[0].first.topic, "denied");
  EXPECT_EQ(rec.failed[0].first.value, "x");
  EXPECT_FALSE(rec.failed[0].second.empty());
  EXPECT_TRUE(rec.ok.empty());
}

TEST(KafkaProducer, BrokerOutageFailsDelivery) {
  MockCluster mc(1);
  ASSERT_EQ(rd_kafka_mock_topic_create(mc.get(), "events", 1, 1), RD_KAFKA_RESP_ERR_NO_ERROR);
  Recorder rec;
  ProducerOptions opt;
  opt.extra["message.timeout.ms"] = "1500";
  auto p = NewAsyncHashProducer(mc.Brokers(), std::chrono::seconds(1), rec.Success(), rec.Failure(),
                                opt);
  ASSERT_TRUE(p) << p.error().Text();
  // Mock brokers are numbered from 1. This one goes down only after creation, which itself fails
  // when no broker answers.
  rd_kafka_mock_broker_set_down(mc.get(), 1);
  EXPECT_FALSE((*p)->SendMessage("events", "lost"));
  (*p)->Stop();
  ASSERT_EQ(rec.failed.size(), 1u);
  EXPECT_EQ(rec.failed[0].first.value, "lost");
}

TEST(KafkaProducer, UnreachableClusterFailsCreation) {
  ProducerOptions opt;
  opt.metadataTimeout = std::chrono::milliseconds(1000);
  std::vector<std::string> brokers{"127.0.0.1:" + std::to_string(testkit::PickFreePort())};
  auto p = NewAsyncHashProducer(brokers, std::chrono::seconds(1), nullptr, nullptr, opt);
  ASSERT_FALSE(p);
  EXPECT_EQ(p.error().Text().rfind("new async producer failed: ", 0), 0u) << p.error().Text();
  // The second attempt adds an unknown librdkafka property; its failure must carry the same prefix
  // as an unreachable cluster.
  opt.extra["no.such.setting"] = "1";
  auto q = NewAsyncHashProducer(brokers, std::chrono::seconds(1), nullptr, nullptr, opt);
  ASSERT_FALSE(q);
  EXPECT_EQ(q.error().Text().rfind("new async producer failed: ", 0), 0u);
}

// Sends 50 records through a queue limited to 5, so Send has to wait for room instead of reporting
// a full queue.
TEST(KafkaProducer, FullQueueWaitsInTheCoroutine) {
  MockCluster mc(1);
  ASSERT_EQ(rd_kafka_mock_topic_create(mc.get(), "events", 2, 1), RD_KAFKA_RESP_ERR_NO_ERROR);
  Recorder rec;
  ProducerOptions opt;
  opt.extra["queue.buffering.max.messages"] = "5";
  auto p = NewAsyncHashProducer(mc.Brokers(), std::chrono::seconds(5), rec.Success(), rec.Failure(),
                                opt);
  ASSERT_TRUE(p) << p.error().Text();
  boost::asio::io_context ioc;
  auto done = boost::asio::co_spawn(
      ioc,
      [&]() -> boost::asio::awaitable<int> {
        int failures = 0;
        for (int i = 0; i < 50; ++i) {
          std::string v = "r" + std::to_string(i);
          if (co_await (*p)->Send("events", v)) ++failures;
        }
        co_return failures;
      },
      boost::asio::use_future);
  // Runs the coroutine to its end on this thread; calling done.get() first would block with nobody
  // to drive it.
  ioc.run();
  EXPECT_EQ(done.get(), 0);
  (*p)->Stop();
  EXPECT_EQ(rec.ok.size(), 50u);  // every accepted record delivered, none lost at stop
}

// With the broker down the local queue cannot drain: the waiting-free send fails at once
// instead of holding the calling thread.
TEST(KafkaProducer, TrySendFailsAtOnceOnAFullQueue) {
  MockCluster mc(1);
  ASSERT_EQ(rd_kafka_mock_topic_create(mc.get(), "events", 1, 1), RD_KAFKA_RESP_ERR_NO_ERROR);
  Recorder rec;
  ProducerOptions opt;
  opt.extra["queue.buffering.max.messages"] = "1";
  opt.extra["message.timeout.ms"] = "1500";
  auto p = NewAsyncHashProducer(mc.Brokers(), std::chrono::seconds(1), rec.Success(), rec.Failure(),
                                opt);
  ASSERT_TRUE(p) << p.error().Text();
  // Taken down before the first send; otherwise that record could be delivered and free the only
  // slot before the second send.
  rd_kafka_mock_broker_set_down(mc.get(), 1);
  EXPECT_FALSE(TrySendMessage(p->get(), "events", "first"));
  utils::Error err = TrySendMessage(p->get(), "events", "second");
  ASSERT_TRUE(err);
  EXPECT_NE(err.Text().find("Queue full"), std::string::npos) << err.Text();
  (*p)->Stop();
}

TEST(KafkaProducer, AbsentProducerSendsNothing) {
  EXPECT_FALSE(SendMessage(nullptr, "events", "x"));
  EXPECT_FALSE(TrySendMessage(nullptr, "events", "x"));
  // The remainder of -2128831035 by 4 is -3, and its magnitude is the expected 3; taking the same
  // bits as unsigned would give 1.
  EXPECT_EQ(HashPartition("", 4), 3);  // 0x811c9dc5 as int32 is -2128831035
}

}  // namespace
}  // namespace brisend::kafka
