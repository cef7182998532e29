// librdkafka's in-process mock cluster for end-to-end tests: the kafka section that points
// brisend at it, and a reader of the record values that reached its topic.
#pragma once

#include <librdkafka/rdkafka.h>
#include <librdkafka/rdkafka_mock.h>

#include <chrono>
#include <stdexcept>
#include <string>
#include <vector>

namespace e2e {

// One single-partition topic.
class KafkaMock {
 public:
  static constexpr const char* kTopic = "user-events";
  KafkaMock() {
    char err[256];
    rk_ = rd_kafka_new(RD_KAFKA_PRODUCER, rd_kafka_conf_new(), err, sizeof err);
    if (!rk_) throw std::runtime_error(err);
    mc_ = rd_kafka_mock_cluster_new(rk_, 1);
    if (!mc_) throw std::runtime_error("kafka mock cluster cannot start");
    rd_kafka_mock_topic_create(mc_, kTopic, 1, 1);
  }
  ~KafkaMock() {
    rd_kafka_mock_cluster_destroy(mc_);
    rd_kafka_destroy(rk_);
  }
  std::string YAML() const {
    return std::string("kafka: {topic: ") + kTopic + ", group: e2e, brokers: [\"" +
           rd_kafka_mock_cluster_bootstraps(mc_) + "\"]}\n";
  }
  // The values on the topic from its start: once n are there (or 15 s passed), whatever else
  // comes within another 300 ms.
  std::vector<std::string> Records(size_t n) const {
    char err[256];
    rd_kafka_conf_t* conf = rd_kafka_conf_new();
    rd_kafka_conf_set(conf, "bootstrap.servers", rd_kafka_mock_cluster_bootstraps(mc_), err,
                      sizeof err);
    rd_kafka_conf_set(conf, "group.id", "e2e-reader", err, sizeof err);
    rd_kafka_conf_set(conf, "enable.auto.commit", "false", err, sizeof err);
    rd_kafka_t* c = rd_kafka_new(RD_KAFKA_CONSUMER, conf, err, sizeof err);
    std::vector<std::string> out;
    if (!c) return out;
    rd_kafka_topic_partition_list_t* parts = rd_kafka_topic_partition_list_new(1);
    rd_kafka_topic_partition_list_add(parts, kTopic, 0)->offset = RD_KAFKA_OFFSET_BEGINNING;
    rd_kafka_assign(c, parts);
    rd_kafka_topic_partition_list_destroy(parts);
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(15);
    bool settling = false;
    while (std::chrono::steady_clock::now() < deadline) {
      if (!settling && out.size() >= n) {
        settling = true;
        deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(300);
      }
      rd_kafka_message_t* m = rd_kafka_consumer_poll(c, 50);
      if (!m) continue;
      if (!m->err) out.emplace_back(static_cast<const char*>(m->payload), m->len);
      rd_kafka_message_destroy(m);
    }
    rd_kafka_consumer_close(c);
    rd_kafka_destroy(c);
    return out;
  }

 private:
  rd_kafka_t* rk_ = nullptr;
  rd_kafka_mock_cluster_t* mc_ = nullptr;
};

}  // namespace e2e
