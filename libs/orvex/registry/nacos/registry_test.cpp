// Nacos registry against the fake naming server: first lookup, subscription updates,
// health and enabled flags, unreadable answers, change reports, register/deregister.
#include "libs/orvex/registry/nacos/registry.h"

#include <gtest/gtest.h>

#include <thread>

#include "libs/orvex/logger.h"
#include "testkit/nacos/fake_nacos.h"
#include "testkit/rpcpeer/io_thread.h"

namespace asio = boost::asio;
using namespace std::chrono_literals;

namespace orvex::nacos {
namespace {

// Drives a Registry against a fake naming server and checks what callers see. The fixture builds
// the registry with a short poll interval; tests change the fake's instances or faults, then read
// back through List, or through WaitList when the change has to arrive by subscription. Coroutines
// run on the I/O thread through io_.Run, which hands the result to the test. Capture collects
// error lines under a lock so a test can compare their text. The plain TEST cases check the diff,
// the LRU, the parser and configuration without a fake server.
class Capture : public Logger {
 public:
  void Debugf(std::string_view) override {}
  void Infof(std::string_view) override {}
  void Errorf(std::string_view m) override {
    std::lock_guard lk(mu);
    lines.emplace_back(m);
  }
  std::mutex mu;
  std::vector<std::string> lines;
};

std::vector<std::string> Addrs(const std::vector<ServiceInfo>& l) {
  std::vector<std::string> out;
  for (auto& s : l) out.push_back(s.Addr);
  return out;
}

class NacosRegistryTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ClientConfig cc;
    cc.NamespaceId = "public-test";
    // Polls every 10 ms instead of the default 30000, so subscription changes show up quickly.
    cc.ListenInterval = 10;
    auto r = NewRegistry(io_.executor(), cc, {ServerConfig{"127.0.0.1", "/nacos", fake_.Port()}});
    ASSERT_TRUE(r) << r.error().Text();
    reg_ = r.value();
  }
  // Unsubscribes first, while the I/O thread is still running.
  void TearDown() override {
    reg_->Stop();
    io_.Stop();
  }
  std::vector<std::string> List(const std::string& name = "quorbname") {
    return Addrs(io_.Run([&]() { return reg_->GetServices(name); }));
  }
  // Tries up to 4000 times with 5 ms between, so it gives up after 20 seconds or more. The order
  // of addresses must match too.
  bool WaitList(std::vector<std::string> want) {
    for (int i = 0; i < 4000; ++i) {
      if (List() == want) return true;
      std::this_thread::sleep_for(5ms);
    }
    return false;
  }
  // The namespace must equal the one in SetUp and the service the default of List, or the registry
  // would not see these instances.
  void Set(std::vector<testkit::FakeInstance> l) {
    fake_.SetInstances("public-test", "quorbname", std::move(l));
  }

  // Members are destroyed in reverse order, so reg_ closes its client while the fake and the I/O
  // thread still exist.
  testkit::IoThread io_;
  testkit::FakeNacos fake_;
  std::shared_ptr<Registry> reg_;
};

// The first lookup caches an empty list, so the later instance can only arrive through the
// subscription.
TEST_F(NacosRegistryTest, EmptyAtStartThenFilledBySubscription) {
  EXPECT_TRUE(List().empty());
  Set({{"127.0.0.1", 7001}});
  EXPECT_TRUE(WaitList({"127.0.0.1:7001"}));
  auto s = io_.Run([&]() { return reg_->GetServices("quorbname"); });
  ASSERT_EQ(s.size(), 1u);
  EXPECT_EQ(s[0].Key, "quorbname@127.0.0.1:7001");
  EXPECT_EQ(s[0].Name, "quorbname");
  EXPECT_TRUE(s[0].Meta.empty());
}

// Only 7001 passes all the flags. Adding 7005 then brings a second list by subscription, which
// must be filtered in the same way as the first lookup.
TEST_F(NacosRegistryTest, FlagsFilterEveryList) {
  std::vector<testkit::FakeInstance> l = {
      {"127.0.0.1", 7001, true, true},
      {"127.0.0.1", 7002, false, true},    // not healthy
      {"127.0.0.1", 7003, true, false},    // not enabled
      {"127.0.0.1", 7004, true, true, 0},  // healthy but not valid
  };
  Set(l);
  EXPECT_EQ(List(), std::vector<std::string>{"127.0.0.1:7001"});
  l.push_back({"127.0.0.1", 7005, true, true});
  Set(l);
  EXPECT_TRUE(WaitList({"127.0.0.1:7001", "127.0.0.1:7005"}));
}

// A failed lookup leaves no cached entry, so the second List reaches the server again instead of
// repeating the empty answer.
TEST_F(NacosRegistryTest, FailedFirstLookupIsLoggedAndRetried) {
  auto cap = std::make_shared<Capture>();
  SetLogger(cap);
  fake_.SetFault(testkit::FakeNacos::Fault::Http500);
  Set({{"127.0.0.1", 7001}});
  EXPECT_TRUE(List().empty());
  // Exactly one request: the failure is not retried within the same call.
  EXPECT_EQ(fake_.ListRequests(), 1);
  fake_.SetFault(testkit::FakeNacos::Fault::None);
  EXPECT_EQ(List(), std::vector<std::string>{"127.0.0.1:7001"});  // asked again
  SetLogger(nullptr);
  std::lock_guard lk(cap->mu);
  ASSERT_FALSE(cap->lines.empty());
  // The text carries two prefixes, one from GetServices and one from fetch, around the client's
  // own error.
  EXPECT_EQ(cap->lines[0],
            "orvex.registry.nacos: failed to select instances, service: quorbname, error: failed "
            "to select instance: "
            "nacos server answered status 500");
}

TEST_F(NacosRegistryTest, UnreadableAnswersKeepTheLastGoodList) {
  Set({{"127.0.0.1", 7001}});
  ASSERT_EQ(List(), std::vector<std::string>{"127.0.0.1:7001"});
  for (auto f : {testkit::FakeNacos::Fault::BadJson, testkit::FakeNacos::Fault::WrongTypes,
                 testkit::FakeNacos::Fault::Http500}) {
    fake_.SetFault(f);
    // The instances change under the fault, so a registry that took the bad answer would no longer
    // show 7001.
    Set({{"127.0.0.1", 7002}});
    int n = fake_.ListRequests();
    // Three more requests make sure that polls have met the fault before the list is checked; List
    // itself answers from the cache and adds none.
    ASSERT_TRUE(fake_.WaitFor([&] { return fake_.ListRequests() >= n + 3; }));
    EXPECT_EQ(List(), std::vector<std::string>{"127.0.0.1:7001"});
  }
  fake_.SetFault(testkit::FakeNacos::Fault::None);
  EXPECT_TRUE(WaitList({"127.0.0.1:7002"}));
}

TEST_F(NacosRegistryTest, ChangeReports) {
  std::mutex mu;
  std::vector<std::vector<ServiceChanged>> got;
  // The callback runs on the client's executor while the test thread reads got, hence the mutex.
  reg_->OnChange([&](const std::vector<ServiceChanged>& c) {
    std::lock_guard lk(mu);
    got.push_back(c);
  });
  Set({{"127.0.0.1", 1}, {"127.0.0.1", 2}});
  ASSERT_EQ(List().size(), 2u);
  Set({{"127.0.0.1", 2}, {"127.0.0.1", 3}});
  ASSERT_TRUE(WaitList({"127.0.0.1:2", "127.0.0.1:3"}));
  std::lock_guard lk(mu);
  bool found = false;
  for (auto& c : got) {
    // Only a report with both a join and a leave is of interest: going from ports {1,2} to {2,3}
    // joins 3 and leaves 1.
    if (c.size() != 2) continue;
    found = true;
    EXPECT_EQ(c[0].Type, ServiceJoin);
    EXPECT_EQ(c[0].Changed.Key, "quorbname");
    EXPECT_EQ(Addrs(c[0].Changed.Value), std::vector<std::string>{"127.0.0.1:3"});
    EXPECT_EQ(c[1].Type, ServiceLeave);
    EXPECT_EQ(Addrs(c[1].Changed.Value), std::vector<std::string>{"127.0.0.1:1"});
  }
  EXPECT_TRUE(found);
}

// Join comes before leave when both exist, a one-sided change gives a single item, and equal lists
// give none.
TEST(NacosDiff, Table) {
  auto S = [](std::string a) { return ServiceInfo{"s@" + a, "s", a, {}}; };
  auto d = servicesDiffSet({S("A"), S("B")}, {S("B"), S("C")});
  ASSERT_EQ(d.size(), 2u);
  EXPECT_EQ(d[0].Type, ServiceJoin);
  EXPECT_EQ(Addrs(d[0].Changed.Value), std::vector<std::string>{"C"});
  EXPECT_EQ(d[1].Type, ServiceLeave);
  EXPECT_EQ(Addrs(d[1].Changed.Value), std::vector<std::string>{"A"});
  EXPECT_TRUE(servicesDiffSet({S("A")}, {S("A")}).empty());
  EXPECT_EQ(servicesDiffSet({}, {S("A")}).size(), 1u);
  EXPECT_EQ(servicesDiffSet({S("A")}, {})[0].Type, ServiceLeave);
  EXPECT_EQ(ToString(ServiceJoin), "JOIN");
  EXPECT_EQ(ToString(ServiceLeave), "LEAVE");
  // A value outside the enumeration prints as its number.
  EXPECT_EQ(ToString(static_cast<ServiceChangedType>(7)), "7");
}

// With room for two, reading a makes b the oldest, so adding c evicts b and the length stays 2.
TEST(NacosLRU, PinnedAddressesAndEviction) {
  LRU l(2);
  l.Add("a", ServiceInfo{"a"});
  l.Add("b", ServiceInfo{"b"});
  EXPECT_TRUE(l.Get("a"));  // a is now most recent
  l.Add("c", ServiceInfo{"c"});
  EXPECT_FALSE(l.Get("b"));
  EXPECT_TRUE(l.Get("a"));
  EXPECT_EQ(l.Len(), 2u);
}

TEST_F(NacosRegistryTest, GetServiceAcceptsAnyAddress) {
  auto s = reg_->GetService("quorbname", "10.0.0.9:99");
  ASSERT_TRUE(s);
  EXPECT_EQ(s->Key, "quorbname@10.0.0.9:99");
  EXPECT_EQ(s->Addr, "10.0.0.9:99");
  EXPECT_EQ(fake_.ListRequests(), 0);  // never asks the server
}

TEST_F(NacosRegistryTest, RegisterAndDeregister) {
  // In turn: no colon, port zero, two colons, and a port that is not a number. Both calls must
  // refuse them with the same text.
  for (std::string bad : {"127.0.0.1", "127.0.0.1:0", "a:1:2", "h:x"}) {
    auto e = io_.Run([&]() { return reg_->Register(ServiceInfo{"", "svc", bad, {}}); });
    EXPECT_EQ(e.Text(), "invalid service addr: " + bad);
    e = io_.Run([&]() { return reg_->Deregister(ServiceInfo{"", "svc", bad, {}}); });
    EXPECT_EQ(e.Text(), "invalid service addr: " + bad);
  }
  auto e = io_.Run([&]() { return reg_->Register(ServiceInfo{"", "svc", "127.0.0.1:9100", {}}); });
  EXPECT_FALSE(e) << e.Text();
  auto l = fake_.Instances("public-test", "svc");
  ASSERT_EQ(l.size(), 1u);
  EXPECT_EQ(l[0].port, 9100);
  e = io_.Run([&]() { return reg_->Deregister(ServiceInfo{"", "svc", "127.0.0.1:9100", {}}); });
  EXPECT_FALSE(e) << e.Text();
  EXPECT_TRUE(fake_.Instances("public-test", "svc").empty());
  // Here the exchange succeeds but its result is false, which gives the registry's own messages
  // rather than the client's error.
  fake_.SetFault(testkit::FakeNacos::Fault::RefuseRegister);
  e = io_.Run([&]() { return reg_->Register(ServiceInfo{"", "svc", "127.0.0.1:9100", {}}); });
  EXPECT_EQ(e.Text(), "failed to register service");
  e = io_.Run([&]() { return reg_->Deregister(ServiceInfo{"", "svc", "127.0.0.1:9100", {}}); });
  EXPECT_EQ(e.Text(), "failed to deregister service");
}

TEST(NacosParse, InstanceList) {
  auto ok = ParseInstanceList(
      R"({"hosts":[{"ip":"1.2.3.4","port":80,"healthy":true,"enabled":true,"valid":true,"metadata":{"k":"v"}}]})");
  ASSERT_TRUE(ok);
  EXPECT_EQ(ok.value()[0].Ip, "1.2.3.4");
  EXPECT_EQ(ok.value()[0].Metadata.at("k"), "v");
  // One bad host fails the whole answer. The cases cover a missing or mistyped hosts, ports
  // outside 0 to 65535, mistyped fields and a byte that is not valid UTF-8.
  for (const char* bad :
       {"", "[]", "{}", R"({"hosts":{}})", R"({"hosts":[1]})", R"({"hosts":[{"port":-1}]})",
        R"({"hosts":[{"port":70000}]})", R"({"hosts":[{"healthy":"yes"}]})",
        R"({"hosts":[{"metadata":{"k":1}}]})", "{\"hosts\":[{\"ip\":\"\xff\"}]"}) {
    EXPECT_FALSE(ParseInstanceList(bad)) << bad;
  }
  // A space becomes %20, not a plus sign, and é is escaped as its two UTF-8 bytes, C3 and A9.
  EXPECT_EQ(QueryEscape("a b&c=d/é"), "a%20b%26c%3Dd%2F%C3%A9");
}

// An empty server list and port 0 are refused at construction. The last case succeeds although
// this test starts no server, so building a registry does not wait for one.
TEST(NacosConfig, BadServerConfig) {
  testkit::IoThread io;
  EXPECT_FALSE(NewRegistry(io.executor(), ClientConfig{}, {}));
  EXPECT_FALSE(
      NewRegistry(io.executor(), ClientConfig{}, {ServerConfig{"127.0.0.1", "/nacos", 0}}));
  EXPECT_TRUE(NewRegistryWithDefaultConfig(io.executor(), "ns", "127.0.0.1", 8848));
}

}  // namespace
}  // namespace orvex::nacos
