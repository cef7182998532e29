// The core-server exchange against a fake parent over a real TCP link: the order of its
// refusals, the route header for each target, the waits and the slot and breaker release.
#include "api/roundtrip/roundtrip.h"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/use_future.hpp>
#include <future>
#include <thread>
#include <vector>

#include "internal/pkg/circuitbreaker/circuitbreaker.h"
#include "internal/pkg/log/log.h"
#include "internal/pkg/rate/rate.h"
#include "libs/pactline/stream.h"
#include "testkit/platform/platform.h"

namespace brisend::roundtrip {
namespace {
namespace asio = boost::asio;
using namespace std::chrono_literals;

constexpr uint16_t kReq = 30001;
constexpr uint16_t kReply = 30002;

asio::io_context& IO() {
  static auto* io = new asio::io_context;  // outlives every socket of the process
  return *io;
}

class Exchange : public ::testing::Test {
 protected:
  void SetUp() override {
    static bool once = [] {
      pactline::RegHandler(kReply, pactline::SideUpstream,
                           [](pactline::SocketPtr, pactline::Message m) -> asio::awaitable<void> {
                             DeliverReply(m, kReply, {"test reply failed", "gone", "full"});
                             co_return;
                           });
      pactline::RegisterRouteMsg(kReply);
      return true;
    }();
    (void)once;
    io_.restart();
    thread_ = std::thread([this] { io_.run(); });
    node_.GUID.bytes = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};
    up_.parent = [this] { return parent_; };
    up_.loginServerID = [] { return 0x10007u; };
    up_.userServer = [this]() -> std::optional<std::pair<uint32_t, uint32_t>> { return user_; };
    p_.limiterText = "limited";
    p_.cancelText = "cancelled";
    p_.requestID = kReq;
    p_.replyID = kReply;
    p_.wait = 10s;
    p_.limiter = &limiter_;
    p_.breakers = &breakers_;
    p_.upstream = &up_;
    p_.decode = [](const pactline::Message& m) -> Failure {
      if (m.GetBody().empty() || m.GetBody()[0] != 0)
        return {m.GetBody().empty() ? uint8_t{255} : m.GetBody()[0], ::utils::Error("refused")};
      return {};
    };
  }
  void TearDown() override {
    if (parent_) parent_->Close();
    work_.reset();
    io_.stop();
    thread_.join();
  }
  void Connect() {
    asio::ip::tcp::socket s(io_);
    s.connect({asio::ip::make_address("127.0.0.1"), fake_.Port()});
    parent_ = pactline::NewSocket(pactline::NewTcpStream(std::move(s)), io_.get_executor());
    parent_->SetSide(pactline::SideUpstream);
    parent_->Start();
    ASSERT_TRUE(fake_.WaitConnected());
  }
  Failure Run() {
    return asio::co_spawn(io_, roundtrip::Exchange(node_, p_, {0xAB}), asio::use_future).get();
  }

  asio::io_context& io_ = IO();
  std::optional<asio::executor_work_guard<asio::io_context::executor_type>> work_{
      io_.get_executor()};
  std::thread thread_;
  testkit::FakeUpstream fake_;
  pactline::SocketPtr parent_;
  std::optional<std::pair<uint32_t, uint32_t>> user_ = std::pair{0x12345u, 3u};
  rate::Limiter limiter_{1};
  circuitbreaker::Breakers breakers_;
  server::NodeContext node_;
  Upstream up_;
  Params p_;
};

TEST_F(Exchange, RefusalsComeInOrderAndReleaseTheSlot) {
  struct Case {
    const char* name;
    std::function<void()> setup;
    int code;
    const char* err;
  } cases[] = {
      {"limiter full", [&] { ASSERT_TRUE(limiter_.Increment()); }, 11, "limited"},
      {"gate refuses",
       [&] {
         p_.gate = []() -> asio::awaitable<Failure> {
           co_return Failure{7, ::utils::Error("pwd-err limit")};
         };
       },
       7, "pwd-err limit"},
      {"breaker open",
       [&] {
         circuitbreaker::Rule r;
         r.Resource = "corecb";
         r.Strategy = circuitbreaker::Strategy::ErrorRatio;
         r.RetryTimeoutMs = 600000;
         r.MinRequestAmount = 1;
         r.StatIntervalMs = 600000;
         r.Threshold = 0.5;
         ASSERT_FALSE(breakers_.LoadRules({r}));
         breakers_.Enter("corecb").RecordError();
       },
       11, "circuit breaker is open"},
      {"no user server", [&] { user_.reset(); }, 255, "user server is offline"},
      {"no parent link", [&] { p_.target = Target::Database; }, 255, "parent link is offline"},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    c.setup();
    int64_t before = limiter_.InUse();
    auto f = Run();
    EXPECT_EQ(f.code, c.code);
    EXPECT_EQ(f.err.Text(), c.err);
    EXPECT_EQ(limiter_.InUse(), before);
    if (std::string(c.name) == "limiter full") limiter_.Decrement();
    if (std::string(c.name) == "gate refuses") p_.gate = nullptr;
    if (std::string(c.name) == "breaker open") {
      ASSERT_FALSE(breakers_.LoadRules({}));
    }
  }
  EXPECT_EQ(fake_.Received().size(), 0u);
}

TEST_F(Exchange, RouteHeaderPerTarget) {
  Connect();
  fake_.SetHook(kReq, [](const pactline::Message& m) {
    return std::vector<pactline::Message>{testkit::ReplyTo(m, kReply, {0})};
  });
  // User server: its ID and type, low 16 bits.
  EXPECT_FALSE(Run());
  // Database server: ToServer 0, ServerType 1.
  p_.target = Target::Database;
  user_.reset();
  EXPECT_FALSE(Run());
  auto u = fake_.WaitMessage(kReq, 0);
  auto d = fake_.WaitMessage(kReq, 1);
  ASSERT_TRUE(u && d && u->GetRoute() && d->GetRoute());
  EXPECT_EQ(u->GetRoute()->GUID, node_.GUID);
  EXPECT_EQ(u->GetRoute()->FromServer, 7);
  EXPECT_EQ(u->GetRoute()->ToServer, 0x2345);
  EXPECT_EQ(u->GetRoute()->ServerType, 3);
  EXPECT_EQ(u->GetRoute()->Reserved, 0);
  EXPECT_EQ(u->GetBody(), (std::vector<uint8_t>{0xAB}));
  EXPECT_EQ(d->GetRoute()->FromServer, 7);
  EXPECT_EQ(d->GetRoute()->ToServer, 0);
  EXPECT_EQ(d->GetRoute()->ServerType, 1);
  EXPECT_EQ(limiter_.InUse(), 0);
}

TEST_F(Exchange, WaitsEndByReplyTimerOrStopSignal) {
  Connect();
  std::atomic<int> mode{0};
  fake_.SetHook(kReq, [&](const pactline::Message& m) {
    if (mode == 1) return std::vector<pactline::Message>{};
    return std::vector<pactline::Message>{testkit::ReplyTo(m, kReply, {3})};
  });
  // The decoder's refusal keeps its code.
  auto f = Run();
  EXPECT_EQ(f.code, 3);
  EXPECT_EQ(f.err.Text(), "refused");
  // No stop signal (an HTTP request): only the timer ends the wait.
  mode = 1;
  p_.wait = 200ms;
  f = Run();
  EXPECT_EQ(f.code, 255);
  EXPECT_EQ(f.err.Text(), "timeout");
  // The stop signal fires during the wait.
  node_.Done = std::make_shared<asiox::Event>(io_.get_executor());
  p_.wait = 60s;
  auto fut = asio::co_spawn(io_, roundtrip::Exchange(node_, p_, {0xAB}), asio::use_future);
  ASSERT_TRUE(fake_.WaitMessage(kReq, 2));
  node_.Done->Set();
  f = fut.get();
  EXPECT_EQ(f.code, 255);
  EXPECT_EQ(f.err.Text(), "cancelled");
  // Already stopped: the request still goes out, the wait ends at once.
  f = Run();
  EXPECT_EQ(f.err.Text(), "cancelled");
  EXPECT_EQ(limiter_.InUse(), 0);
  // The slot still takes the next reply after the waits that gave up.
  auto rc = server::GetReplyChannel(node_.GUID, kReply);
  ASSERT_TRUE(rc);
  EXPECT_TRUE(rc->ReplyChan->try_send(boost::system::error_code{}, pactline::Message{}));
}

TEST_F(Exchange, BreakerSeesEachExchangeAtItsEndAndNoError) {
  Connect();
  fake_.SetHook(kReq, [](const pactline::Message& m) {
    return std::vector<pactline::Message>{testkit::ReplyTo(m, kReply, {3})};
  });
  auto rule = [](circuitbreaker::Strategy s) {
    circuitbreaker::Rule r;
    r.Resource = "corecb";
    r.Strategy = s;
    r.RetryTimeoutMs = 600000;
    r.MinRequestAmount = 1;
    r.StatIntervalMs = 600000;
    r.MaxAllowedRtMs = 50;
    r.Threshold = 0.5;
    return r;
  };
  // Refused replies and time-outs are no errors to the breaker.
  ASSERT_FALSE(breakers_.LoadRules({rule(circuitbreaker::Strategy::ErrorRatio)}));
  EXPECT_EQ(Run().code, 3);
  p_.wait = 100ms;
  fake_.SetHook(kReq, [](const pactline::Message&) { return std::vector<pactline::Message>{}; });
  EXPECT_EQ(Run().err.Text(), "timeout");
  EXPECT_EQ(breakers_.StateOf("corecb", circuitbreaker::Strategy::ErrorRatio),
            circuitbreaker::State::Closed);
  // The entry is exited when the wait ends: a time-out slower than the rule allows opens it,
  // and the next exchange is refused before anything is sent.
  ASSERT_FALSE(breakers_.LoadRules({rule(circuitbreaker::Strategy::SlowRequestRatio)}));
  EXPECT_EQ(Run().err.Text(), "timeout");
  EXPECT_EQ(breakers_.StateOf("corecb", circuitbreaker::Strategy::SlowRequestRatio),
            circuitbreaker::State::Open);
  size_t sent = fake_.Count(kReq);
  auto f = Run();
  EXPECT_EQ(f.code, 11);
  EXPECT_EQ(f.err.Text(), "circuit breaker is open");
  EXPECT_EQ(fake_.Count(kReq), sent);
  EXPECT_EQ(limiter_.InUse(), 0);
}

TEST(RoutedRequest, GoldenBytes) {
  server::NodeContext node;
  for (uint8_t i = 0; i < 16; ++i) node.GUID.bytes[i] = static_cast<uint8_t>(0xE0 + i);
  auto m = BuildRequest(node, 21773, 7, 0x2345, 3, {0xAB, 0xCD});
  auto bytes = m.Encode();
  ASSERT_TRUE(bytes) << bytes.error().Text();
  // Header: length 34, ID 21773, the route flag, body at 32; mask and packing of the body
  // are the codec's own.
  ASSERT_EQ(bytes->size(), 34u);
  EXPECT_EQ((*bytes)[0] | (*bytes)[1] << 8, 34);
  EXPECT_EQ((*bytes)[2] | (*bytes)[3] << 8, 21773);
  EXPECT_TRUE((*bytes)[5] & 0x10);
  EXPECT_EQ((*bytes)[7], 32);
  // The route header right after it: GUID, FromServer, ToServer, ServerType, Reserved.
  std::vector<uint8_t> route;
  for (uint8_t i = 0; i < 16; ++i) route.push_back(static_cast<uint8_t>(0xE0 + i));
  for (uint8_t b : {7, 0, 0x45, 0x23, 3, 0, 0, 0}) route.push_back(b);
  EXPECT_EQ(std::vector<uint8_t>(bytes->begin() + 8, bytes->begin() + 32), route);
}

TEST(ReplyDispatch, TextsOfTheThreeDispatchers) {
  asio::io_context io;
  struct Case {
    const char* name;
    DispatchTexts texts;
    uint16_t replyID;
  } cases[] = {
      {"alloc role", kAllocRoleReplyTexts, 20489},
      {"username login", kUsernameLoginReplyTexts, 21742},
      {"other login", kOtherLoginReplyTexts, 21772},
  };
  EXPECT_EQ(kOtherLoginReplyTexts.missingChannel, "client if offline");
  EXPECT_EQ(kOtherLoginReplyTexts.fullSlot, "channel was blacked");
  uint8_t n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    pactline::MsgBaseRoute route;
    route.GUID.bytes.fill(static_cast<uint8_t>(0x30 + ++n));
    pactline::Message reply(c.replyID);
    reply.SetRoute(route);
    auto logged = [&](log::Capture& cap, std::string_view err) {
      std::string t = cap.Text();
      return t.find(c.texts.failure) != std::string::npos && t.find(err) != std::string::npos &&
             (err == "bad message" || t.find(route.GUID.String()) != std::string::npos);
    };
    {
      log::Capture cap;
      pactline::Message bare(c.replyID);
      EXPECT_FALSE(DeliverReply(bare, c.replyID, c.texts));
      EXPECT_TRUE(logged(cap, "bad message")) << cap.Text();
    }
    {
      log::Capture cap;
      EXPECT_FALSE(DeliverReply(reply, c.replyID, c.texts));
      EXPECT_TRUE(logged(cap, c.texts.missingChannel)) << cap.Text();
    }
    auto slot = server::NewReplyChannel(route.GUID, c.replyID, io.get_executor());
    EXPECT_TRUE(DeliverReply(reply, c.replyID, c.texts));
    {
      log::Capture cap;
      EXPECT_FALSE(DeliverReply(reply, c.replyID, c.texts));
      EXPECT_TRUE(logged(cap, c.texts.fullSlot)) << cap.Text();
    }
    // Another reply ID of the same connection has a slot of its own (none here).
    {
      log::Capture cap;
      pactline::Message other(21755);
      other.SetRoute(route);
      EXPECT_FALSE(DeliverReply(other, other.GetMessageID(), c.texts));
      EXPECT_TRUE(logged(cap, c.texts.missingChannel)) << cap.Text();
    }
    server::DelReplyChannel(route.GUID);
    EXPECT_FALSE(DeliverReply(reply, c.replyID, c.texts));
  }
}

}  // namespace
}  // namespace brisend::roundtrip

namespace brisend::roundtrip {
namespace {

// Several exchanges of one connection at once, as a client sending logins back to back makes
// them, on a context with several threads: each ends on its own reply, its own timer or the
// stop signal, whatever the others do; a reply is taken once, and every limiter slot comes
// back.
TEST_F(Exchange, ConcurrentExchangesOfOneConnectionEachEndOnTheirOwn) {
  Connect();
  rate::Limiter many{100};
  p_.limiter = &many;
  std::vector<std::thread> more;
  for (int i = 0; i < 3; ++i) more.emplace_back([this] { io_.run(); });
  constexpr int kN = 6;
  struct Case {
    const char* name;
    int answered;  // replies sent, newest request first; the other exchanges time out
    std::chrono::milliseconds wait;
    bool stop;  // the stop signal fires instead
  } cases[] = {
      {"silent", 0, 300ms, false},
      {"all answered out of order", kN, 10s, false},
      {"half answered", kN / 2, 400ms, false},
      {"stop signal", 0, 60s, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    p_.wait = c.wait;
    node_.Done = c.stop ? std::make_shared<asiox::Event>(io_.get_executor()) : nullptr;
    const size_t base = fake_.Count(kReq);
    std::vector<std::future<Failure>> futs;
    for (int i = 0; i < kN; ++i) {
      futs.push_back(
          asio::co_spawn(io_, roundtrip::Exchange(node_, p_, {uint8_t(i)}), asio::use_future));
    }
    ASSERT_TRUE(fake_.WaitMessage(kReq, base + kN - 1));
    std::vector<pactline::Message> reqs;
    for (auto& m : fake_.Received())
      if (m.GetMessageID() == kReq) reqs.push_back(m);
    ASSERT_EQ(reqs.size(), base + kN);
    for (int i = 0; i < c.answered; ++i)
      ASSERT_TRUE(fake_.Push(testkit::ReplyTo(reqs[reqs.size() - 1 - i], kReply, {0})));
    if (c.stop) node_.Done->Set();
    int ok = 0, timeouts = 0, cancelled = 0;
    for (auto& f : futs) {
      ASSERT_EQ(f.wait_for(c.wait + 10s), std::future_status::ready) << "an exchange never ended";
      Failure r = f.get();
      if (!r)
        ++ok;
      else if (r.err.Text() == "timeout")
        ++timeouts;
      else if (r.err.Text() == "cancelled")
        ++cancelled;
    }
    EXPECT_EQ(ok, c.answered);
    EXPECT_EQ(timeouts, c.stop ? 0 : kN - c.answered);
    EXPECT_EQ(cancelled, c.stop ? kN : 0);
    EXPECT_EQ(many.InUse(), 0);
    // No exchange is left registered on the slot.
    auto rc = server::GetReplyChannel(node_.GUID, kReply);
    ASSERT_TRUE(rc);
    EXPECT_TRUE(rc->Waiters.empty());
  }
  node_.Done = nullptr;
  work_.reset();
  io_.stop();
  for (auto& t : more) t.join();
}

}  // namespace
}  // namespace brisend::roundtrip
