// Faults on the links brisend dials (center, parent, Redis, the dictionary and IP-group HTTP
// services), injected by the fault proxy: start-up ends with status 2, a lost link with 255,
// logins end with their result code within their time-out, and nothing crashes or hangs.
#include <gtest/gtest.h>
#include <signal.h>

#include <atomic>
#include <functional>
#include <thread>
#include <vector>

#include "tests/reliability/fixture.h"

namespace {

using namespace std::chrono_literals;
using testkit::Fault;

#define DUMP(f) "stdout:\n" << (f).run->proc->Output() << "\nstderr:\n" << (f).run->proc->Error()

std::array<uint8_t, 16> Device(uint8_t n) {
  return {0x11, 0x22, n};
}

// A fresh TCP client with the handshake done.
std::unique_ptr<testkit::PactClient> Client(const rel::Faulted& f) {
  auto c = f.run->DialTCP();
  if (!c) return nullptr;
  if (!rel::Handshake(**c)) return nullptr;
  return std::move(*c);
}

// ---- start-up ------------------------------------------------------------------------

struct StartCase {
  const char* name;
  std::function<testkit::FaultProxy&(rel::Faulted&)> proxy;
  Fault fault;
};
void PrintTo(const StartCase& c, std::ostream* os) {
  *os << c.name;
}

class StartUnderFault : public ::testing::TestWithParam<StartCase> {};

// Each dial of start-up meets a broken peer: the process ends with status 2 and an error text
// on standard error, bounded by that step's own time-out, and never opens a client listener.
TEST_P(StartUnderFault, EndsWithStatus2) {
  const StartCase& c = GetParam();
  rel::Faulted f;
  c.proxy(f).SetFault(c.fault);
  ASSERT_TRUE(f.Start(false));
  EXPECT_EQ(f.run->proc->WaitExit(15s), 2) << DUMP(f);
  EXPECT_FALSE(f.run->proc->Error().empty()) << DUMP(f);
  EXPECT_EQ(f.run->proc->Output().find("listening TCP on"), std::string::npos) << DUMP(f);
  EXPECT_EQ(rel::Faults(*f.run->proc), "") << DUMP(f);
}

auto Center = [](rel::Faulted& f) -> testkit::FaultProxy& { return *f.center; };
auto Parent = [](rel::Faulted& f) -> testkit::FaultProxy& { return *f.parent; };
auto Redis = [](rel::Faulted& f) -> testkit::FaultProxy& { return *f.redis; };
auto Dict = [](rel::Faulted& f) -> testkit::FaultProxy& { return *f.dict; };
auto IPGroup = [](rel::Faulted& f) -> testkit::FaultProxy& { return *f.ipgroup; };

// Not here: a center or parent that never answers the registration (its 20-second wait is
// longer than a test may take) and a dictionary that never answers (30 seconds).
INSTANTIATE_TEST_SUITE_P(
    Cases, StartUnderFault,
    ::testing::Values(StartCase{"CenterNoAccept", Center, Fault::kNoAccept},
                      StartCase{"CenterCloseOnConnect", Center, Fault::kCloseOnConnect},
                      StartCase{"CenterCloseOnData", Center, Fault::kCloseOnData},
                      StartCase{"ParentNoAccept", Parent, Fault::kNoAccept},
                      StartCase{"ParentCloseOnConnect", Parent, Fault::kCloseOnConnect},
                      StartCase{"ParentCloseOnData", Parent, Fault::kCloseOnData},
                      StartCase{"RedisNoAnswer", Redis, Fault::kNoAnswer},
                      StartCase{"RedisNoRead", Redis, Fault::kNoRead},
                      StartCase{"RedisCloseOnConnect", Redis, Fault::kCloseOnConnect},
                      StartCase{"DictionaryCloseOnConnect", Dict, Fault::kCloseOnConnect},
                      StartCase{"DictionaryCloseOnData", Dict, Fault::kCloseOnData},
                      StartCase{"IPGroupNoAnswer", IPGroup, Fault::kNoAnswer},
                      StartCase{"IPGroupCloseOnConnect", IPGroup, Fault::kCloseOnConnect}),
    [](const ::testing::TestParamInfo<StartCase>& i) { return std::string(i.param.name); });

// Slow and chopped links only slow things down: start-up and logins succeed.
class StartSlow : public ::testing::TestWithParam<Fault> {};

TEST_P(StartSlow, StartsAndLogsIn) {
  rel::Faulted f;
  for (auto* p : {&f.center, &f.parent, &f.redis, &f.dict, &f.ipgroup}) {
    (*p)->SetFault(GetParam());
    (*p)->SetDelay(50ms);
  }
  ASSERT_TRUE(f.Start()) << DUMP(f);
  auto c = Client(f);
  ASSERT_TRUE(c) << DUMP(f);
  for (uint8_t i = 0; i < 3; ++i) {
    auto r = rel::GuestLogin(*c, Device(i));
    ASSERT_TRUE(r) << r.error().Text() << DUMP(f);
    EXPECT_TRUE(r->ok) << int(r->result) << DUMP(f);
  }
  f.run->proc->Signal(SIGTERM);
  EXPECT_EQ(f.run->proc->WaitExit(), 0) << DUMP(f);
  EXPECT_EQ(rel::Faults(*f.run->proc), "") << DUMP(f);
}

INSTANTIATE_TEST_SUITE_P(Faults, StartSlow, ::testing::Values(Fault::kTrickle, Fault::kDelay),
                         [](const ::testing::TestParamInfo<Fault>& i) {
                           return std::string(i.param == Fault::kTrickle ? "Trickle" : "Delay");
                         });

// ---- while serving ---------------------------------------------------------------------

// The parent stops reading: a login ends with result 255 when its 10-second wait runs out,
// while the server keeps answering other clients; once the link flows again, logins work.
TEST(ParentFault, StalledLinkTimesOutTheLoginOnly) {
  rel::Faulted f;
  ASSERT_TRUE(f.Start()) << DUMP(f);
  auto c = Client(f);
  ASSERT_TRUE(c);
  auto ok = rel::GuestLogin(*c, Device(1));
  ASSERT_TRUE(ok && ok->ok) << DUMP(f);

  f.parent->SetFault(Fault::kNoRead);
  std::optional<utils::Result<testkit::GuestLoginReply>> stalled;
  std::thread waiter([&] { stalled = rel::GuestLogin(*c, Device(2), 14s); });
  // Meanwhile another client is served: handshake and heartbeats.
  auto other = Client(f);
  EXPECT_TRUE(other) << DUMP(f);
  for (int i = 0; other && i < 5; ++i) {
    ASSERT_FALSE(other->Send(testkit::HeartbeatMsg({1, 2, 3, 4})));
    EXPECT_TRUE(other->WaitFor(pactline::MsgIDKeepAlive, 5s));
    std::this_thread::sleep_for(200ms);
  }
  waiter.join();
  ASSERT_TRUE(stalled && *stalled) << (stalled ? stalled->error().Text() : "") << DUMP(f);
  EXPECT_FALSE((*stalled)->ok);
  EXPECT_EQ((*stalled)->result, 255);
  EXPECT_TRUE(f.run->proc->WaitOutput("timeout"));

  // The link flows again: the request held back reaches the parent, and new logins work.
  f.parent->SetFault(Fault::kPass);
  auto again = Client(f);
  ASSERT_TRUE(again) << DUMP(f);
  auto r = rel::GuestLogin(*again, Device(3));
  ASSERT_TRUE(r) << r.error().Text() << DUMP(f);
  EXPECT_TRUE(r->ok) << DUMP(f);
  EXPECT_FALSE(f.run->proc->Exited());
  EXPECT_EQ(rel::Faults(*f.run->proc), "") << DUMP(f);
}

// The parent stops reading for 15 s while clients keep logging in: each login ends with 255
// when its own 10-second wait runs out, the link stays up (no write deadline closes it), and
// once the parent reads again logins work and the process still runs.
TEST(ParentFault, LongStallWhileLoginsContinue) {
  rel::Faulted f;
  ASSERT_TRUE(f.Start()) << DUMP(f);
  f.parent->SetFault(Fault::kNoRead);
  const auto stallEnd = std::chrono::steady_clock::now() + 15s;
  constexpr int kClients = 3;
  std::atomic<int> timedOut{0}, other{0};
  std::vector<std::thread> clients;
  for (int k = 0; k < kClients; ++k) {
    clients.emplace_back([&, k] {
      auto c = Client(f);
      if (!c) {
        ++other;
        return;
      }
      for (uint8_t n = 0; std::chrono::steady_clock::now() < stallEnd; ++n) {
        auto started = std::chrono::steady_clock::now();
        auto r = rel::GuestLogin(*c, Device(uint8_t(16 * k + n)), 14s);
        bool inTime = std::chrono::steady_clock::now() - started < 13s;
        if (r && !r->ok && r->result == 255 && inTime)
          ++timedOut;
        else
          ++other;
      }
    });
  }
  for (auto& t : clients) t.join();
  EXPECT_GE(timedOut.load(), 2 * kClients) << DUMP(f);
  EXPECT_EQ(other.load(), 0) << DUMP(f);
  EXPECT_FALSE(f.run->proc->Exited()) << DUMP(f);

  f.parent->SetFault(Fault::kPass);
  auto again = Client(f);
  ASSERT_TRUE(again) << DUMP(f);
  auto r = rel::GuestLogin(*again, Device(200));
  ASSERT_TRUE(r) << r.error().Text() << DUMP(f);
  EXPECT_TRUE(r->ok) << DUMP(f);
  EXPECT_FALSE(f.run->proc->Exited());
  EXPECT_EQ(rel::Faults(*f.run->proc), "") << DUMP(f);
}

// The parent link breaks while a login is on its way: the process ends with 255 after its
// pause, without running the orderly stop.
TEST(ParentFault, LinkClosedDuringLoginEndsWith255) {
  rel::Faulted f;
  ASSERT_TRUE(f.Start()) << DUMP(f);
  auto c = Client(f);
  ASSERT_TRUE(c);
  f.parent->SetFault(Fault::kCloseOnData);
  ASSERT_FALSE(c->Send(testkit::GuestLoginMsg(Device(1))));
  EXPECT_EQ(f.run->proc->WaitExit(12s), 255) << DUMP(f);
  EXPECT_NE(f.run->proc->Output().find("close socket: "), std::string::npos) << DUMP(f);
  EXPECT_EQ(f.run->proc->Output().find("stop login done"), std::string::npos);
  EXPECT_EQ(rel::Faults(*f.run->proc), "") << DUMP(f);
}

// The center link is cut by the network (not by the center): 255 as well.
TEST(CenterFault, LinkCutEndsWith255) {
  rel::Faulted f;
  ASSERT_TRUE(f.Start()) << DUMP(f);
  f.center->CloseAll();
  EXPECT_EQ(f.run->proc->WaitExit(12s), 255) << DUMP(f);
  EXPECT_EQ(rel::Faults(*f.run->proc), "") << DUMP(f);
}

// Redis misbehaves in every way while clients log in: the device weight is only a hint, so
// each login still succeeds, each within the Redis command time-out plus the round trip, and
// Redis is used again once it is back.
TEST(RedisFault, LoginsSucceedWhateverRedisDoes) {
  rel::Faulted f;
  ASSERT_TRUE(f.Start()) << DUMP(f);
  auto c = Client(f);
  ASSERT_TRUE(c);
  uint8_t n = 0;
  for (Fault fault : {Fault::kNoAnswer, Fault::kNoRead, Fault::kCloseOnData, Fault::kCloseOnConnect,
                      Fault::kTrickle, Fault::kPass}) {
    f.redis->SetFault(fault);
    if (fault == Fault::kCloseOnConnect) f.redis->CloseAll();
    auto r = rel::GuestLogin(*c, Device(++n), 12s);
    ASSERT_TRUE(r) << testkit::FaultName(fault) << ": " << r.error().Text() << DUMP(f);
    EXPECT_TRUE(r->ok) << testkit::FaultName(fault) << ": " << int(r->result) << DUMP(f);
  }
  EXPECT_FALSE(f.run->proc->Exited());
  EXPECT_EQ(rel::Faults(*f.run->proc), "") << DUMP(f);
  f.run->proc->Signal(SIGTERM);
  EXPECT_EQ(f.run->proc->WaitExit(), 0) << DUMP(f);
}

}  // namespace
