// Guest login and role allocation through the built brisend against the local platform,
// with the user and database servers scripted behind its parent and the user-event records
// read back from a Kafka mock cluster.
#include <gtest/gtest.h>

#include <unistd.h>

#include <atomic>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "testkit/platform/core_answers.h"
#include "tests/e2e/harness.h"
#include "tests/e2e/kafka_mock.h"

namespace {

using namespace std::chrono_literals;
using e2e::Instance;
using e2e::KafkaMock;
using testkit::CoreAnswer;

#define DUMP(run) "stdout:\n" << (run).proc->Output() << "\nstderr:\n" << (run).proc->Error()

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

// Bursts of logins and role allocations on one connection, sent back to back while the core
// servers are silent, slow or answer out of order: every request is answered within its
// 10-second wait, and afterwards no limiter slot is left taken (300 logins at once pass).
TEST(E2EBursts, ConcurrentRequestsOfOneConnectionEachEnd) {
  Instance run;
  testkit::CoreAnswers core(run.platform->Parent());
  // Slow answers are the point here: the breaker must not count them and open.
  std::string yaml = run.platform->ServiceYAML();
  const std::string rt = "max_allow_rt: 500";
  auto at = yaml.find(rt);
  ASSERT_NE(at, std::string::npos);
  yaml.replace(at, rt.size(), "max_allow_rt: 60000");
  run.customYAML = true;
  run.WriteServiceYAML(yaml);
  ASSERT_TRUE(run.Start()) << DUMP(run);
  constexpr int kBurst = 6;
  struct Mode {
    const char* name;
    std::function<CoreAnswer(int)> answer;  // for the i-th request of the burst
    bool answered;
  } modes[] = {
      {"silent",
       [](int) {
         return CoreAnswer{CoreAnswer::Kind::NoReply, {}};
       },
       false},
      {"delayed",
       [](int) {
         return CoreAnswer{CoreAnswer::Kind::Reply, {}, 300ms};
       },
       true},
      {"out of order",
       [](int i) {
         return CoreAnswer{CoreAnswer::Kind::Reply, {}, std::chrono::milliseconds(100 * (6 - i))};
       },
       true},
  };
  struct Kind {
    const char* name;
    uint16_t request;
    pactline::Message (*make)();
    std::function<bool(const pactline::Message&, bool answered)> check;
  } kinds[] = {
      {"guest login", testkit::kGuestLoginRequest,
       [] {
         return testkit::GuestLoginMsg({0x0A, 0x1B});
       },
       [](const pactline::Message& m, bool answered) {
         auto g = testkit::ParseGuestLoginReply(m);
         return g && (answered ? g->ok : !g->ok && g->result == 255);
       }},
      {"role allocation", testkit::kAllocRoleRequest,
       [] {
         pactline::Message alloc(14);
         alloc.SetBody(AllocRoleBody());
         return alloc;
       },
       [](const pactline::Message& m, bool answered) {
         return m.GetMessageID() == 15 && !m.GetBody().empty() &&
                (m.GetBody()[0] == (answered ? 0 : 255));
       }},
  };
  auto dial = run.DialTCP();
  ASSERT_TRUE(dial) << dial.error().Text();
  auto& c = *dial;
  ASSERT_FALSE(c->Send(testkit::HandshakeMsg()));
  ASSERT_TRUE(c->WaitFor(1));
  for (const auto& k : kinds) {
    for (const auto& m : modes) {
      SCOPED_TRACE(std::string(k.name) + ", " + m.name);
      for (int i = 0; i < kBurst; ++i) core.Script(k.request, m.answer(i));
      auto started = std::chrono::steady_clock::now();
      for (int i = 0; i < kBurst; ++i) ASSERT_FALSE(c->Send(k.make()));
      for (int i = 0; i < kBurst; ++i) {
        auto r = c->Receive(15s);
        ASSERT_TRUE(r) << "request " << i << " never answered" << DUMP(run);
        EXPECT_TRUE(k.check(*r, m.answered)) << "answer " << i << DUMP(run);
      }
      EXPECT_LT(std::chrono::steady_clock::now() - started, 13s);
    }
  }

  // Every slot came back: as many logins at once as the limiter holds all pass.
  constexpr int kConns = 30, kEach = 10;
  std::atomic<int> ok{0};
  std::vector<std::thread> clients;
  for (int n = 0; n < kConns; ++n) {
    clients.emplace_back([&] {
      auto d = run.DialTCP();
      if (!d || (*d)->Send(testkit::HandshakeMsg()) || !(*d)->WaitFor(1)) return;
      for (int i = 0; i < kEach; ++i)
        if ((*d)->Send(testkit::GuestLoginMsg({0x0A, 0x1B}))) return;
      for (int i = 0; i < kEach; ++i) {
        auto r = (*d)->Receive(15s);
        if (!r) return;
        auto g = testkit::ParseGuestLoginReply(*r);
        if (g && g->ok) ++ok;
      }
    });
  }
  for (auto& t : clients) t.join();
  EXPECT_EQ(ok.load(), kConns * kEach) << DUMP(run);
}

// The client listeners take every local address of both families: a client on the IPv6
// loopback logs in over TCP and over WebSocket.
TEST(E2EListeners, IPv6LoopbackClientLogsIn) {
  if (::access("/proc/net/if_inet6", F_OK) != 0) GTEST_SKIP() << "no IPv6 on this machine";
  Instance run;
  ASSERT_TRUE(run.Start()) << DUMP(run);
  for (bool ws : {false, true}) {
    SCOPED_TRACE(ws ? "WebSocket" : "TCP");
    auto dial = ws ? testkit::PactClient::DialWS("::1", run.platform->Config().wsPort)
                   : testkit::PactClient::DialTCP("::1", run.platform->Config().tcpPort);
    ASSERT_TRUE(dial) << dial.error().Text();
    auto& c = *dial;
    ASSERT_FALSE(c->Send(testkit::HandshakeMsg()));
    auto hs = c->WaitFor(1);
    ASSERT_TRUE(hs);
    ASSERT_EQ(hs->GetBody()[0], 0);
    auto g = Login(*c);
    ASSERT_TRUE(g) << DUMP(run);
    EXPECT_TRUE(g->ok) << int(g->result) << DUMP(run);
  }
}

INSTANTIATE_TEST_SUITE_P(Transports, E2EGuest, ::testing::Values(false, true),
                         [](const ::testing::TestParamInfo<bool>& i) {
                           return i.param ? "WebSocket" : "TCP";
                         });

}  // namespace
