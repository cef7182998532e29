// The core-server exchange against a fake parent over a real TCP link: the order of its
// refusals, the route header for each target, the waits and the slot and breaker release.
#include "api/roundtrip/roundtrip.h"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/use_future.hpp>
#include <thread>

#include "internal/pkg/circuitbreaker/circuitbreaker.h"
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
         p_.gate = []() -> asio::awaitable<Failure> { co_return Failure{7, ::utils::Error("pwd-err limit")}; };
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

}  // namespace
}  // namespace brisend::roundtrip
