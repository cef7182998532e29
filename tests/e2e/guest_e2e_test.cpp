// Guest login and role allocation through the built brisend against the local platform,
// with the user and database servers scripted behind its parent and the user-event records
// read back from a Kafka mock cluster.
#include <gtest/gtest.h>
#include <librdkafka/rdkafka.h>
#include <librdkafka/rdkafka_mock.h>

#include <stdexcept>
#include <string>
#include <vector>

#include "testkit/platform/core_answers.h"
#include "tests/e2e/harness.h"

namespace {

using namespace std::chrono_literals;
using e2e::Instance;
using testkit::CoreAnswer;

#define DUMP(run) "stdout:\n" << (run).proc->Output() << "\nstderr:\n" << (run).proc->Error()

// librdkafka's in-process mock cluster with one single-partition topic, and a reader of the
// record values that reached it.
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
    auto deadline = std::chrono::steady_clock::now() + 15s;
    bool settling = false;
    while (std::chrono::steady_clock::now() < deadline) {
      if (!settling && out.size() >= n) {
        settling = true;
        deadline = std::chrono::steady_clock::now() + 300ms;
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

std::vector<uint8_t> AllocRoleBody() {
  std::vector<uint8_t> b(136, 0);
  b[0] = 'd';
  b[42] = 'n';  // nickname "n"
  b[122] = 1;   // application 1
  b[126] = 1;   // channel 1
  return b;
}

std::optional<testkit::GuestLoginReply> Login(testkit::PactClient& c) {
  if (c.Send(testkit::GuestLoginMsg({0x0A, 0x1B}))) return std::nullopt;
  auto r = c.Receive(15s);
  while (r && r->GetMessageID() != 3 && r->GetMessageID() != 4) r = c.Receive(15s);
  if (!r) return std::nullopt;
  return testkit::ParseGuestLoginReply(*r);
}

class E2EGuest : public ::testing::TestWithParam<bool> {};

TEST_P(E2EGuest, RefusalsLoginAndRoleAllocation) {
  bool ws = GetParam();
  KafkaMock kafka;
  Instance run;
  testkit::CoreAnswers core(run.platform->Parent());
  run.customYAML = true;
  run.WriteServiceYAML(run.platform->ServiceYAML() + kafka.YAML());
  ASSERT_TRUE(run.Start()) << DUMP(run);
  auto dial = ws ? run.DialWS() : run.DialTCP();
  ASSERT_TRUE(dial) << dial.error().Text();
  auto& c = *dial;

  // Before the handshake: refused, and nothing reaches the user server.
  auto g = Login(*c);
  ASSERT_TRUE(g) << DUMP(run);
  EXPECT_FALSE(g->ok);
  EXPECT_EQ(g->result, 255);
  EXPECT_EQ(run.platform->Parent().Count(testkit::kGuestLoginRequest), 0u);

  ASSERT_FALSE(c->Send(testkit::HandshakeMsg()));
  auto hs = c->WaitFor(1);
  ASSERT_TRUE(hs);
  ASSERT_EQ(hs->GetBody()[0], 0);

  // A locked account: its result and user ID reach the client.
  auto locked = testkit::LoginReplyBody(5, 0, 1234);
  locked.resize(81);
  core.Script(testkit::kGuestLoginRequest, {CoreAnswer::Kind::Reply, locked});
  g = Login(*c);
  ASSERT_TRUE(g) << DUMP(run);
  EXPECT_FALSE(g->ok);
  EXPECT_EQ(g->result, 5);
  EXPECT_EQ(g->userID, 1234u);

  // Then a successful login (the second request: user ID 1001).
  g = Login(*c);
  ASSERT_TRUE(g) << DUMP(run);
  ASSERT_TRUE(g->ok) << int(g->result) << DUMP(run);
  EXPECT_EQ(g->userID, 1001u);
  EXPECT_EQ(g->guid[0], 0xA0);
  EXPECT_EQ(g->hallPort,
            ws ? testkit::DevPlatform::kInnerHallPort : testkit::DevPlatform::kHallPort);

  // Role allocation at the database server.
  pactline::Message alloc(14);
  alloc.SetBody(AllocRoleBody());
  ASSERT_FALSE(c->Send(alloc));
  auto a = c->WaitFor(15, 15s);
  ASSERT_TRUE(a) << a.error().Text() << DUMP(run);
  ASSERT_EQ(a->GetBody().size(), 74u);
  EXPECT_EQ(a->GetBody()[0], 0);
  EXPECT_EQ(a->GetBody()[2], 'g');
  auto req = run.platform->Parent().WaitMessage(testkit::kAllocRoleRequest);
  ASSERT_TRUE(req && req->GetRoute());
  EXPECT_EQ(req->GetRoute()->ToServer, 0);
  EXPECT_EQ(req->GetRoute()->ServerType, 1);
  EXPECT_EQ(req->GetRoute()->FromServer, testkit::DevPlatform::kServerID);
  EXPECT_EQ(req->GetBody().size(), 187u);
  EXPECT_EQ(req->GetBody()[134], 1);

  // One record for the login and one for the allocation; the refusals wrote none.
  auto recs = kafka.Records(2);
  ASSERT_EQ(recs.size(), 2u) << DUMP(run);
  const std::string& login = recs[0];
  EXPECT_EQ(login.rfind(R"({"userid":1001,"appid":1,"channelid":1,"lastlogintime":")", 0), 0u)
      << login;
  EXPECT_NE(login.find(R"(","devicecode":"demo-device-0001","actiontime":")"), std::string::npos)
      << login;
  std::string hall = R"(,"hallip":"127.0.0.1","hallport":)" + std::to_string(g->hallPort) +
                     (ws ? R"(,"ismingamelogin":true,)" : ",") + R"("version":1,"event":32})";
  EXPECT_NE(login.find(hall), std::string::npos) << login;
  const std::string& role = recs[1];
  EXPECT_EQ(role.rfind(R"({"userid":2000,"username":"g2000","nickname":"n","userfrom":1,)"
                       R"("appid":1,"channelid":1,"platform":1,"lastlogintime":")",
                       0),
            0u)
      << role;
  EXPECT_NE(role.find(R"(","brandid":1,"city":"0","devicecode":"demo-device-0001",)"
                      R"("regip":"127.0.0.1","actiontime":")"),
            std::string::npos)
      << role;
  EXPECT_NE(role.find(R"(","event":1})"), std::string::npos) << role;
}

INSTANTIATE_TEST_SUITE_P(Transports, E2EGuest, ::testing::Values(false, true),
                         [](const ::testing::TestParamInfo<bool>& i) {
                           return i.param ? "WebSocket" : "TCP";
                         });

}  // namespace
