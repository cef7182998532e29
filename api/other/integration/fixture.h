// Fixture of the registration and SMS-code tests: a real redis-server, the fake parent with
// the database server's registration answers on a real parent link, an injected clock, and
// the process configuration these steps read.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/use_future.hpp>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "api/other/register.h"
#include "api/other/sms.h"
#include "api/other/tp_register.h"
#include "configs/configs.h"
#include "internal/const/const.h"
#include "internal/pkg/record/writers.h"
#include "libs/pactline/stream.h"
#include "testkit/platform/platform.h"
#include "testkit/platform/register/register_answers.h"
#include "testkit/stores/stores.h"

namespace brisend::other::testing {

namespace asio = boost::asio;
using namespace std::chrono_literals;

// One I/O context for the whole test process, never destroyed (suspended frames of closed
// sockets stay reachable instead of leaking).
inline asio::io_context& TestIO() {
  static auto* io = new asio::io_context;
  return *io;
}

// The parent-link dispatcher of 20504, entered once before any socket starts.
inline void RegisterReplyDispatcher() {
  static const bool once = [] {
    pactline::RegHandler(consts::MsgIDRouteRegisterReply, pactline::SideUpstream,
                         [](pactline::SocketPtr, pactline::Message m) -> asio::awaitable<void> {
                           roundtrip::DeliverReply(m, m.GetMessageID(),
                                                   roundtrip::kOtherLoginReplyTexts);
                           co_return;
                         });
    return true;
  }();
  (void)once;
}

// Local time text "YYYY-MM-DD HH:MM:SS" as a clock value.
inline std::chrono::system_clock::time_point LocalTime(int y, int mo, int d, int h, int mi, int s) {
  std::tm tm{};
  tm.tm_year = y - 1900;
  tm.tm_mon = mo - 1;
  tm.tm_mday = d;
  tm.tm_hour = h;
  tm.tm_min = mi;
  tm.tm_sec = s;
  tm.tm_isdst = -1;
  return std::chrono::system_clock::from_time_t(std::mktime(&tm));
}

class Fixture : public ::testing::Test {
 protected:
  Fixture() {
    ioc.restart();
    RegisterReplyDispatcher();
    env::redis::Options o;
    o.addr = redis.Addr();
    o.poolSize = 4;
    o.dialTimeout = 2s;
    o.commandTimeout = 2s;
    rc = std::make_shared<env::redis::RedisClient>(ioc.get_executor(), o);
    ipb = std::make_unique<env::UserRegistrationsIPBlocker>(rc);
    store = std::make_unique<SMSStore>([rc = rc] { return rc; });
    tokens = std::make_unique<wxtoken::TokenMaintainer>(rc);

    asio::ip::tcp::socket sock(ioc);
    sock.connect({asio::ip::make_address("127.0.0.1"), parent.Port()});
    link = pactline::NewSocket(pactline::NewTcpStream(std::move(sock)), ioc.get_executor());
    link->SetSide(pactline::SideUpstream);
    link->Start();
    th = std::thread([this] { ioc.run(); });
    EXPECT_TRUE(parent.WaitConnected());
    up.parent = [this] { return link; };
    up.loginServerID = [] { return std::uint32_t{7}; };
    up.userServer = [] { return std::optional<std::pair<std::uint32_t, std::uint32_t>>{}; };

    now = LocalTime(2026, 6, 1, 12, 0, 0);
    opt.Brand = configs::EntityBrand{};
    opt.Brand->ID = configs::BrandQV;
    opt.Brand->Client = 0x4000;
    opt.SMSOpt = configs::EntitySMS{300, 60, 10, 3};
    Apply();
    EXPECT_FALSE(configs::InitThirdPartyText("userfrom:\n  wechat: 3\n  brand: 2\n  qq: 4\n"));
    record::SetOutput({});  // no kafka section: records are not built

    SMSDeps sd;
    sd.store = store.get();
    sd.now = [this] { return Now(); };
    sd.random = [this] { return nextCode.load(); };
    sd.send = [this](std::string phone, std::string code) -> asio::awaitable<::utils::Error> {
      std::lock_guard lk(mu);
      sent.emplace_back(phone, code);
      if (failSend) co_return ::utils::Error("gateway down");
      co_return ::utils::Error{};
    };
    SetSMSDeps(sd);
    RegisterDeps rd;
    rd.upstream = &up;
    rd.ipBlocker = [this] { return ipb.get(); };
    rd.tokens = [this] { return tokens.get(); };
    rd.now = [this] { return Now(); };
    rd.wait = 2s;
    SetRegisterDeps(rd);
  }
  ~Fixture() override {
    SetSMSDeps({});
    SetRegisterDeps({});
    SetPhoneTokenOpener({});
    link->Close();
    guard.reset();
    ioc.stop();
    th.join();
    configs::SetEnvOpt({});
  }

  // Installs opt as the process configuration.
  void Apply() { configs::SetEnvOpt(opt); }

  std::chrono::system_clock::time_point Now() {
    std::lock_guard lk(mu);
    return now;
  }
  void Advance(std::chrono::seconds s) {
    std::lock_guard lk(mu);
    now += s;
  }
  void SetNow(std::chrono::system_clock::time_point t) {
    std::lock_guard lk(mu);
    now = t;
  }
  std::vector<std::pair<std::string, std::string>> Sent() {
    std::lock_guard lk(mu);
    return sent;
  }

  template <class T>
  T Run(asio::awaitable<T> a) {
    return asio::co_spawn(ioc, std::move(a), asio::use_future).get();
  }

  // seq tells sessions apart: each connection has a reply slot of its own.
  server::NodeContextPtr Node(std::uint32_t ip = 0x0A010203, bool withDone = false,
                              std::uint8_t seq = 0) {
    pactline::UUID g;
    for (std::size_t i = 0; i < 16; ++i) g.bytes[i] = static_cast<std::uint8_t>(0x20 + i);
    g.bytes[15] = seq;
    done = withDone ? std::make_shared<asiox::Event>() : nullptr;
    return server::NewNodeContext(g, 0x0102030405060708ull, 1002, 200, 0x0024, "h.example",
                                  {}, false, ip, done);
  }

  thirdparty::Params ParamsOf(std::vector<std::pair<std::string, std::string>> kv,
                              server::NodeContextPtr node = nullptr) {
    thirdparty::Params p;
    p.NodeContext = node ? node : Node();
    for (auto& [k, v] : kv) p.Add(k, v);
    return p;
  }

  asio::io_context& ioc = TestIO();
  asio::executor_work_guard<asio::io_context::executor_type> guard{ioc.get_executor()};
  testkit::RedisServer redis;
  testkit::FakeUpstream parent;
  testkit::UserAccounts accounts;
  testkit::RegisterAnswers answers{parent, &accounts};
  std::shared_ptr<env::redis::RedisClient> rc;
  std::unique_ptr<env::UserRegistrationsIPBlocker> ipb;
  std::unique_ptr<SMSStore> store;
  std::unique_ptr<wxtoken::TokenMaintainer> tokens;
  pactline::SocketPtr link;
  roundtrip::Upstream up;
  std::shared_ptr<asiox::Event> done;
  std::thread th;
  configs::EnvOpt opt;

  std::mutex mu;
  std::chrono::system_clock::time_point now;
  std::vector<std::pair<std::string, std::string>> sent;
  bool failSend = false;
  std::atomic<std::uint32_t> nextCode{427};
};

}  // namespace brisend::other::testing
