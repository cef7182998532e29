// The client end to end: instances from the fake Nacos server, calls to fake RPC peers
// over real sockets, deadlines, heartbeats, peers that close or send broken frames,
// remote errors, and subscription updates that move calls to another instance.
#include "libs/orvex/client.h"

#include <gtest/gtest.h>

#include <boost/asio.hpp>

#include <future>
#include <mutex>
#include <thread>

#include "libs/namepb/get_name.h"
#include "libs/orvex/logger.h"
#include "libs/orvex/register_all.h"
#include "libs/orvex/registry/nacos/registry.h"
#include "testkit/nacos/fake_nacos.h"
#include "testkit/rpcpeer/io_thread.h"
#include "testkit/rpcpeer/rpc_peer.h"

namespace asio = boost::asio;
using namespace std::chrono_literals;

namespace orvex {
namespace {

class CaptureLogger : public Logger {
 public:
  void Debugf(std::string_view m) override { Add(m); }
  void Errorf(std::string_view m) override { Add(m); }
  void Infof(std::string_view m) override { Add(m); }
  bool Has(std::string_view part) {
    std::lock_guard lk(mu_);
    for (auto& l : lines_)
      if (l.find(part) != std::string::npos) return true;
    return false;
  }

 private:
  void Add(std::string_view m) {
    std::lock_guard lk(mu_);
    lines_.emplace_back(m);
  }
  std::mutex mu_;
  std::vector<std::string> lines_;
};

std::shared_ptr<CaptureLogger> Logs() {
  static auto l = [] {
    auto c = std::make_shared<CaptureLogger>();
    SetLogger(c);
    return c;
  }();
  return l;
}

class ClientTest : public ::testing::Test {
 protected:
  void SetUp() override {
    static std::once_flag once;
    std::call_once(once, [] { ASSERT_FALSE(RegisterAll()); });
    Logs();
    Use({&a_});
    nacos::ClientConfig cc;
    cc.NamespaceId = "ns1";
    cc.ListenInterval = 20;
    auto r = nacos::NewRegistry(io_.executor(), cc,
                                {nacos::ServerConfig{"127.0.0.1", "/nacos", nacos_.Port()}});
    ASSERT_TRUE(r);
    reg_ = r.value();
  }
  void TearDown() override {
    client_.reset();
    if (reg_) reg_->Stop();
    io_.Stop();
  }

  void Use(std::vector<testkit::RpcPeer*> peers) {
    std::vector<testkit::FakeInstance> list;
    for (auto* p : peers) list.push_back({"127.0.0.1", p->Port()});
    nacos_.SetInstances("ns1", "quorbname", list);
  }
  Client& C(std::vector<Option> more = {}) {
    more.insert(more.begin(), WithRegistry(reg_));
    client_ = std::make_unique<Client>(io_.executor(), more);
    return *client_;
  }
  utils::Result<std::string> GetName(const std::string& app,
                                     std::chrono::steady_clock::duration t = 20s) {
    return io_.Run([&]() { return namepb::GetName(*client_, app, t); });
  }
  orvex::Error CallWith(Context ctx, std::string sm) {
    return io_.Run([&]() -> asio::awaitable<orvex::Error> {
      namepb::Data req, rep;
      req.App = "x";
      co_return co_await client_->Call(ctx, sm, Arg(static_cast<const Marshaler*>(&req)),
                                       Reply(static_cast<Marshaler*>(&rep)));
    });
  }
  // Waits until the registry lists exactly the given peer for the service.
  bool WaitListed(testkit::RpcPeer& p) {
    for (int i = 0; i < 4000; ++i) {
      auto l = io_.Run([&]() { return reg_->GetServices("quorbname"); });
      if (l.size() == 1 && l[0].Addr == p.Addr()) return true;
      std::this_thread::sleep_for(5ms);
    }
    return false;
  }

  testkit::IoThread io_;
  testkit::FakeNacos nacos_;
  testkit::RpcPeer a_, b_;
  std::shared_ptr<nacos::Registry> reg_;
  std::unique_ptr<Client> client_;
};

TEST_F(ClientTest, GetNameThroughNacos) {
  C();
  auto r = GetName("lobby");
  ASSERT_TRUE(r) << r.error().Text();
  EXPECT_EQ(r.value(), "name-of-lobby");
  ASSERT_TRUE(GetName("hall"));
  EXPECT_EQ(a_.Connections(), 1);  // one shared connection per instance
  auto seen = a_.Seen();
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[0].Service, "quorbname");
  EXPECT_EQ(seen[0].Method, "GetName");
  EXPECT_EQ(seen[0].Type, MessageTypeRequest);
  EXPECT_EQ(seen[0].Seq, 1u);
  EXPECT_EQ(seen[1].Seq, 2u);
  auto q = nacos_.LastListQuery();
  EXPECT_EQ(q["healthyOnly"], "true");
  EXPECT_EQ(q["namespaceId"], "ns1");
  EXPECT_EQ(q["serviceName"], "quorbname");
}

TEST_F(ClientTest, ConcurrentFirstCallsShareOneDial) {
  C();
  std::vector<std::future<utils::Result<std::string>>> fs;
  for (int i = 0; i < 16; ++i)
    fs.push_back(
        io_.Spawn([this, i]() { return namepb::GetName(*client_, "app" + std::to_string(i)); }));
  for (int i = 0; i < 16; ++i) {
    auto r = fs[i].get();
    ASSERT_TRUE(r) << r.error().Text();
    EXPECT_EQ(r.value(), "name-of-app" + std::to_string(i));
  }
  EXPECT_EQ(a_.Connections(), 1);
  EXPECT_EQ(client_->Connections(), 1u);
}

TEST_F(ClientTest, DeadlineThenLateAnswerIsDropped) {
  C();
  a_.SetMode(testkit::RpcPeer::Mode::Hold);
  auto r = GetName("slow", 100ms);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Text(), "client request timeout");
  ASSERT_TRUE(a_.WaitFor([&] { return a_.Held() == 1; }));
  a_.SetMode(testkit::RpcPeer::Mode::Answer);
  a_.ReleaseHeld();
  ASSERT_TRUE(a_.WaitFor(
      [] { return Logs()->Has("orvex.rpcClient.receive: pending miss: 1 quorbname.GetName"); }));
  // The late answer never counts for the next call.
  auto next = GetName("fast");
  ASSERT_TRUE(next);
  EXPECT_EQ(next.value(), "name-of-fast");
  EXPECT_EQ(a_.Connections(), 1);
}

TEST_F(ClientTest, Heartbeats) {
  C({WithHeartbeatInterval(1)});
  ASSERT_TRUE(GetName("hb"));
  ASSERT_TRUE(a_.WaitFor([&] { return a_.Heartbeats() >= 2; }));
  auto seen = a_.Seen();
  std::vector<orvex::proto::Header> hbs;
  for (auto& h : seen)
    if (h.Type == MessageTypeHeartbeat) hbs.push_back(h);
  ASSERT_GE(hbs.size(), 2u);
  EXPECT_EQ(hbs[0].Service, "");
  EXPECT_EQ(hbs[0].Method, "");
  EXPECT_EQ(hbs[0].Seq, 2u);  // numbers come from the same counter as calls
  EXPECT_EQ(hbs[1].Seq, 3u);
}

TEST_F(ClientTest, UnansweredHeartbeatHoldsTheNext) {
  C({WithHeartbeatInterval(1)});
  a_.SetMode(testkit::RpcPeer::Mode::Silent);
  auto r = GetName("quiet", 50ms);
  ASSERT_FALSE(r);
  ASSERT_TRUE(a_.WaitFor([&] { return a_.Heartbeats() >= 1; }));
  // The peer closing ends the waiting heartbeat, which logs and closes the connection.
  a_.CloseAll();
  ASSERT_TRUE(a_.WaitFor([] {
    return Logs()->Has("orvex.rpcClient.heartbeat: failed to sent heartbeat: unexpected EOF");
  }));
  EXPECT_EQ(a_.Heartbeats(), 1);
}

TEST_F(ClientTest, PeerEndsTheConnection) {
  struct Case {
    testkit::RpcPeer::Mode mode;
    const char* want;
  };
  std::vector<Case> cases = {
      {testkit::RpcPeer::Mode::CloseOnRequest, "unexpected EOF"},
      {testkit::RpcPeer::Mode::BadMagic, "protocol invalid, 4, 72, 84"},
      {testkit::RpcPeer::Mode::BadBody, "reading body unexpected EOF"},
  };
  C();
  int conns = 1;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.want);
    a_.SetMode(c.mode);
    auto r = GetName("x");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().Text(), c.want);
    // The broken connection is not reused: the next call dials anew and succeeds.
    a_.SetMode(testkit::RpcPeer::Mode::Answer);
    auto ok = GetName("y");
    ASSERT_TRUE(ok) << ok.error().Text();
    ++conns;
    EXPECT_EQ(a_.Connections(), conns);
  }
}

TEST_F(ClientTest, PendingCallsFailWhenPeerCloses) {
  C();
  a_.SetMode(testkit::RpcPeer::Mode::Hold);
  std::vector<std::future<utils::Result<std::string>>> fs;
  for (int i = 0; i < 3; ++i)
    fs.push_back(io_.Spawn([this]() { return namepb::GetName(*client_, "p", 60s); }));
  ASSERT_TRUE(a_.WaitFor([&] { return a_.Held() == 3; }));
  a_.CloseAll();
  for (auto& f : fs) {
    auto r = f.get();
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().Text(), "unexpected EOF");
  }
}

TEST_F(ClientTest, RemoteErrors) {
  C();
  a_.SetReplyError("db down", StatusSystemError);
  auto e = CallWith(Context{}, "quorbname.GetName");
  EXPECT_EQ(e.Text(), "db down");
  EXPECT_TRUE(e.IsSystemLevel());
  a_.SetReplyError("bad app", StatusUserError);
  e = CallWith(Context{}, "quorbname.GetName");
  EXPECT_EQ(e.Text(), "bad app");
  EXPECT_TRUE(e.IsUserLevel());
  // The system-level error dropped the first connection; the user-level one kept the second.
  EXPECT_EQ(a_.Connections(), 2);
  a_.SetReplyError("", 0);
  ASSERT_TRUE(GetName("ok"));
  EXPECT_EQ(a_.Connections(), 2);
}

TEST_F(ClientTest, SelectionErrors) {
  C();
  EXPECT_EQ(CallWith(Context{}, "GetName").Text(), "service.method request ill-formed: GetName");
  EXPECT_EQ(nacos_.ListRequests(), 0);  // fails before any registry lookup
  EXPECT_EQ(CallWith(Context{}, "other.GetName").Text(), "service list is empty");
  // A closed port: the dial error comes back wrapped.
  uint16_t dead;
  {
    testkit::RpcPeer gone;
    dead = gone.Port();
  }
  nacos_.SetInstances("ns1", "dead", {{"127.0.0.1", dead}});
  auto e = CallWith(Context{}, "dead.GetName");
  EXPECT_EQ(e.Text().rfind("failed to create filter client: dial tcp 127.0.0.1:", 0), 0u)
      << e.Text();
}

TEST_F(ClientTest, PinnedAddressAndIgnoreReply) {
  C();
  Context pin;
  pin.WithValue(ContextKeyServiceAddr, b_.Addr());
  EXPECT_FALSE(CallWith(pin, "quorbname.GetName"));
  EXPECT_EQ(b_.Requests(), 1);
  EXPECT_EQ(a_.Requests(), 0);
  Context wrongKind;
  wrongKind.WithValue(ContextKeyServiceAddr, 42);  // not a text: ignored
  EXPECT_FALSE(CallWith(wrongKind, "quorbname.GetName"));
  EXPECT_EQ(a_.Requests(), 1);

  Context ign;
  ign.WithValue(ContextKeyIgnoreReply, true);
  ign.WithValue(ContextKeyMetaData, MetaMap{{"trace", "t1"}});
  EXPECT_FALSE(CallWith(ign, "quorbname.GetName"));
  ASSERT_TRUE(a_.WaitFor([&] { return a_.Requests() == 2; }));
  auto h = a_.Seen().back();
  EXPECT_EQ(h.GetMeta("orvex_ignore_reply"), "yes");
  EXPECT_EQ(h.GetMeta("trace"), "t1");
}

TEST_F(ClientTest, SubscriptionMovesCallsToTheNewInstance) {
  C();
  ASSERT_TRUE(GetName("one"));
  EXPECT_EQ(a_.Requests(), 1);
  Use({&b_});
  ASSERT_TRUE(WaitListed(b_));
  ASSERT_TRUE(GetName("two"));
  EXPECT_EQ(b_.Requests(), 1);
  EXPECT_EQ(a_.Requests(), 1);
}

TEST(ClientDefaultRegistry, PinnedAddressMustBeHeld) {
  static std::once_flag once;
  std::call_once(once, [] { (void)RegisterAll(); });
  testkit::IoThread io;
  testkit::RpcPeer p;
  auto reg = std::make_shared<DefaultRegistry>();
  reg->AddService("quorbname", p.Addr());
  Client c(io.executor(), {WithRegistry(reg), WithHeartbeatInterval(0)});
  auto r = io.Run([&]() { return namepb::GetName(c, "d"); });
  ASSERT_TRUE(r) << r.error().Text();
  EXPECT_EQ(r.value(), "name-of-d");
  auto e = io.Run([&]() -> asio::awaitable<orvex::Error> {
    Context ctx;
    ctx.WithValue(ContextKeyServiceAddr, std::string("127.0.0.1:1"));
    co_return co_await c.Call(ctx, "quorbname.GetName", Arg(), Reply());
  });
  EXPECT_EQ(e.Text(), "service node not found: quorbname@127.0.0.1:1");
}

}  // namespace
}  // namespace orvex
