// Framework support: registration tables and defaults, options, status flags, remote
// error kinds, the in-memory registry, the balancer and the log line format.
#include <gtest/gtest.h>

#include <regex>

#include <boost/asio.hpp>

#include "libs/orvex/codec/proto/codec.h"
#include "libs/orvex/connection.h"
#include "libs/orvex/logger.h"
#include "libs/orvex/options.h"
#include "libs/orvex/register_all.h"
#include "libs/orvex/tables.h"
#include "testkit/rpcpeer/io_thread.h"

namespace orvex {
namespace {

// Exercises the framework's tables, options, status flags, errors, registry, balancer, log line
// and message pools, then how a client connection ends. The tables are process-wide, so tests that
// need them call Registered() or RegisterScripted(), whose once-flags make the tests independent
// of their order. The connection tests swap the socket for a transporter steered by static flags,
// run a coroutine on an I/O thread, collect outcomes as strings and compare the whole list back on
// the test thread. Each of those flags has to be put back after use, because the next test shares
// it.
void Registered() {
  static std::once_flag once;
  std::call_once(once, [] { ASSERT_FALSE(RegisterAll()); });
}

TEST(Tables, DuplicatesAndDefaults) {
  Registered();
  EXPECT_EQ(RegisterCodec("proto", &proto::TheCodec()).Text(), "codec proto already exist");
  EXPECT_EQ(RegisterProtocol("tcp", nullptr).Text(), "protocol tcp already exist");
  EXPECT_EQ(RegisterTransporter("socket", nullptr, nullptr).Text(),
            "transporter socket already exist");
  EXPECT_EQ(GetCodec("proto"), &proto::TheCodec());  // the first registration stays
  // A second full registration reports the duplicate codec, which is why Registered() guards
  // RegisterAll() with a once-flag.
  EXPECT_EQ(RegisterAll().Text(), "codec proto already exist");
  EXPECT_EQ(FirstCodecName(), "proto");
  EXPECT_EQ(FirstProtocolName(), "tcp");
  EXPECT_EQ(FirstTransporterName(), "socket");
  EXPECT_FALSE(RegisterCodec("", &proto::TheCodec()));  // an empty name is a name like any other
  // The empty name sorts before "proto", so this would fail if the default were picked by name
  // order instead of by first registration.
  EXPECT_EQ(FirstCodecName(), "proto");
  EXPECT_EQ(GetCodec("nope"), nullptr);
  EXPECT_NE(GetMessagePool("proto"), nullptr);
  EXPECT_EQ(NewFakedMessagePool("nope"), nullptr);
}

TEST(Options, DefaultsAndWithRegistry) {
  Registered();
  // The default names are read from the tables at this moment, so registration has to come first.
  Options o = NewOptions({});
  EXPECT_EQ(o.GetProtocolName(), "tcp");
  EXPECT_EQ(o.GetCodecName(), "proto");
  EXPECT_EQ(o.GetTransporterName(), "socket");
  ASSERT_NE(std::dynamic_pointer_cast<DefaultRegistry>(o.GetRegistry()), nullptr);
  EXPECT_EQ(o.GetBalancer(), DefaultBalancer());
  EXPECT_EQ(o.GetHeartbeatInterval(), 60);
  EXPECT_EQ(o.GetMaxConcurrentRequests(), 1024);
  EXPECT_FALSE(o.GetEnableMessagePool());
  auto reg = std::make_shared<DefaultRegistry>();
  // An option replaces its own field and leaves the other defaults alone, as the two checks after
  // the registry show.
  Options w = NewOptions({WithRegistry(reg)});
  EXPECT_EQ(w.GetRegistry(), reg);
  EXPECT_EQ(w.GetHeartbeatInterval(), 60);
  EXPECT_EQ(w.GetCodecName(), "proto");
}

TEST(Status, Flags) {
  Status s;
  EXPECT_TRUE(s.IsActive());
  EXPECT_FALSE(s.IsClosing());
  s.ToClosing();
  EXPECT_TRUE(s.IsClosing());
  EXPECT_FALSE(s.IsClosed());
  s.ToClosed();
  // IsClosing() tests for a value above active, so closed (2) passes as well as closing (1).
  EXPECT_TRUE(s.IsClosing());  // closed counts as closing too
  EXPECT_TRUE(s.IsClosed());
  // TryClosing() swaps only from active, so a closed connection cannot be moved back to closing.
  EXPECT_FALSE(s.TryClosing());
}

TEST(Errors, RemoteTextsUnchanged) {
  auto s = NewSystemLevelError("remote: db down");
  auto u = NewUserLevelError("bad app");
  EXPECT_EQ(s.Text(), "remote: db down");
  EXPECT_TRUE(s.IsSystemLevel());
  EXPECT_FALSE(s.IsUserLevel());
  EXPECT_EQ(u.Text(), "bad app");
  EXPECT_TRUE(u.IsUserLevel());
  // Converting a plain utils::Error gives it the Local level, so it counts as neither a system nor
  // a user error.
  orvex::Error plain = utils::Error("x");
  EXPECT_FALSE(plain.IsSystemLevel());
}

TEST(Balancer, Picks) {
  Context ctx;
  auto b = DefaultBalancer();
  EXPECT_EQ(b->Next(ctx, {}, "a.b").error().Text(), "service list is empty");
  std::vector<ServiceInfo> one = {{"s@1", "s", "1", {}}};
  // A list of one is answered without looking at the clock, so the result is the same on each
  // round.
  for (int i = 0; i < 5; ++i) EXPECT_EQ(b->Next(ctx, one, "a.b").value().Addr, "1");
  std::vector<ServiceInfo> three = {
      {"s@1", "s", "1", {}}, {"s@2", "s", "2", {}}, {"s@3", "s", "3", {}}};
  auto r = b->Next(ctx, three, "a.b");
  ASSERT_TRUE(r);
  // With three entries the pick depends on the microsecond clock, so the test can ask only that
  // the result is one of them.
  EXPECT_NE(std::find(three.begin(), three.end(), r.value()), three.end());
}

TEST(DefaultRegistry, Table) {
  testkit::IoThread io;
  // The first entry has no key and is given name@address, "a@h:1"; the second keeps its own key,
  // "custom".
  DefaultRegistry r({{"", "a", "h:1", {}}, {"custom", "a", "h:2", {}}});
  std::vector<std::vector<ServiceChanged>> got;
  r.OnChange([&](const std::vector<ServiceChanged>& c) { got.push_back(c); });
  r.AddService("b", "");  // no address: nothing happens
  r.AddService("", "h:9");
  EXPECT_TRUE(got.empty());
  r.AddService("b", "h:3");
  // The count is checked right after AddService() with no waiting, so the callback has to run
  // before that call returns.
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0][0].Type, ServiceJoin);
  EXPECT_EQ(got[0][0].Changed.Key, "b");
  EXPECT_EQ(got[0][0].Changed.Value[0].Key, "b@h:3");
  auto list = r.Services("a");
  ASSERT_EQ(list.size(), 2u);
  EXPECT_EQ(list[0].Key, "a@h:1");
  EXPECT_EQ(list[1].Key, "custom");
  list.clear();  // a copy: the registry keeps its own
  EXPECT_EQ(io.Run([&]() { return r.GetServices("a"); }).size(), 2u);
  // Found by address whatever service name is asked.
  EXPECT_EQ(r.GetService("zzz", "h:3")->Name, "b");
  EXPECT_FALSE(r.GetService("a", "h:7"));
  // Removing an unknown name still notifies the listener, with a leave change whose list of
  // instances is empty.
  r.DelServices("missing");
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[1][0].Type, ServiceLeave);
  EXPECT_TRUE(got[1][0].Changed.Value.empty());
  r.DelServices("a");
  EXPECT_FALSE(r.GetService("a", "h:1"));
  // After "a" is removed the one entry left is b@h:3, so the callback runs once and n ends at 1.
  int n = 0;
  r.Range([&](const ServiceInfo&) { return ++n < 100; });
  EXPECT_EQ(n, 1);
  // Registering an empty ServiceInfo succeeds; the false value here means no error.
  EXPECT_FALSE(io.Run([&]() { return r.Register(ServiceInfo{}); }));
  r.Stop();
  EXPECT_TRUE(r.Services("b").empty());
}

TEST(Logger, LineFormat) {
  std::string l = FormatLogLine("[ERROR]", "boom");
  // The time differs on each run, so the line is matched by shape, including its closing newline.
  EXPECT_TRUE(
      std::regex_match(l, std::regex(R"(\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} \[ERROR\] boom\n)")))
      << l;
}

TEST(MessagePools, ResetAndClone) {
  Registered();
  auto* pool = GetMessagePool("proto");
  auto m = pool->Get();
  m->header->SetService("s");
  m->Data = "body";
  auto c = pool->Clone(*m);
  EXPECT_EQ(c->header->GetService(), "s");
  EXPECT_EQ(c->Data, "");  // the body is not copied
  pool->Put(std::move(m));
  // Whether the pool reuses the returned message or makes a new one, nothing of "s" or "body" may
  // show through.
  auto again = pool->Get();
  EXPECT_EQ(again->header->GetService(), "");
  EXPECT_EQ(again->Data, "");
}

}  // namespace
}  // namespace orvex

// ---- connection endings, with a scripted transporter ----

namespace orvex {
namespace {

namespace asio = boost::asio;

// Dials at once; Read waits until Close; Write fails when told to.
class ScriptedTransporter : public Transporter {
 public:
  // The event is bound to the connection's executor and is what a waiting Read() and Close()
  // share.
  explicit ScriptedTransporter(const asio::any_io_executor& ex) : closed_(ex) {}
  // The switches and the counter are static because the connection builds its transporter through
  // the factory and the test has no handle on it. They are atomic because the test thread sets
  // them while the I/O thread reads them.
  static inline std::atomic<bool> failWrites{false};
  static inline std::atomic<bool> stallWrites{false};
  static inline std::atomic<int> closes{0};
  utils::Error Close() override {
    ++closes;
    closed_.Set();
    return {};
  }
  asio::awaitable<utils::Error> Dial(std::string, std::string) override {
    co_return utils::Error();
  }
  std::string LocalAddr() const override { return "local"; }
  std::string RemoteAddr() const override { return "remote"; }
  // No data is delivered; once Close() sets the event the reader sees an end of stream, which lets
  // the receive task finish.
  asio::awaitable<utils::Result<std::size_t>> Read(std::span<uint8_t>) override {
    co_await closed_.Wait();
    co_return ErrEOF();
  }
  asio::awaitable<utils::Result<std::size_t>> Write(std::span<const uint8_t> b) override {
    if (failWrites) co_return utils::Error("write: broken pipe");
    if (stallWrites) {
      asio::steady_timer t(co_await asio::this_coro::executor, std::chrono::hours(1));
      // A cancelled wait throws out of the coroutine, so the success result below is not reached.
      co_await t.async_wait(asio::use_awaitable);  // cancelled by the write deadline
    }
    // Claims that the whole frame went out. As Read() brings no answer, a call that expects one
    // stays pending until its timeout or the end of the connection.
    co_return b.size();
  }

 private:
  asiox::Event closed_;
};

void RegisterScripted() {
  static std::once_flag once;
  std::call_once(once, [] {
    // The built-in entries go in first, so that "scripted" does not become the first transporter,
    // the one taken as default.
    Registered();
    ASSERT_FALSE(RegisterTransporter(
        "scripted",
        [](const asio::any_io_executor& ex) { return std::make_unique<ScriptedTransporter>(ex); },
        [](const asio::any_io_executor&) { return std::unique_ptr<ServerTransporter>(); }));
  });
}

Options Scripted() {
  Options o = NewOptions({WithHeartbeatInterval(0)});
  // The field is set directly because there is no With function for the transporter name.
  o.transporterName = "scripted";
  return o;
}

TEST(Connection, FailedWriteClosesAndFailsPendingCalls) {
  RegisterScripted();
  testkit::IoThread io;
  ScriptedTransporter::failWrites = true;
  // The counter adds up over all tests in the process, so the test compares with its value
  // beforehand.
  int before = ScriptedTransporter::closes.load();
  auto r = io.Run([&]() -> asio::awaitable<std::vector<std::string>> {
    auto c = co_await rpcClient::New(co_await asio::this_coro::executor, "tcp", "x:1", Scripted());
    EXPECT_TRUE(c);
    std::vector<std::string> out;
    // ASSERT macros use a plain return, which a coroutine does not allow; leaving with a short
    // list makes the final comparison fail instead.
    if (!c) co_return out;
    auto e1 =
        co_await c.value()->Call(Context(), "svc.M", Arg(), Reply());  // no deadline: must not hang
    out.push_back(e1.Text());
    out.push_back(c.value()->IsClosed() ? "closed" : "open");
    // The first call carries the write error itself; this one finds the connection already closed
    // and gets the general text.
    auto e2 = co_await c.value()->Call(Context(), "svc.M", Arg(), Reply());
    out.push_back(e2.Text());
    co_await c.value()->GetTransportClient()->Done().Wait();  // the receive task ended too
    out.push_back(c.value()->GetTransportClient()->GetStatus().IsClosed() ? "done" : "running");
    co_return out;
  });
  ScriptedTransporter::failWrites = false;
  EXPECT_EQ(r, (std::vector<std::string>{"write: broken pipe", "closed", "connection is closed",
                                         "done"}));
  EXPECT_GT(ScriptedTransporter::closes.load(), before);
}

TEST(Connection, StalledWriteEndsTheConnection) {
  RegisterScripted();
  testkit::IoThread io;
  ScriptedTransporter::stallWrites = true;
  auto r = io.Run([&]() -> asio::awaitable<std::vector<std::string>> {
    Options o = Scripted();
    // Replaces the 30000 ms default. The call has no timeout of its own, so this limit is what
    // ends the hour-long write.
    o.writeTimeout = std::chrono::milliseconds(20);
    auto c = co_await rpcClient::New(co_await asio::this_coro::executor, "tcp", "x:1", o);
    std::vector<std::string> out;
    if (!c) co_return out;
    out.push_back((co_await c.value()->Call(Context(), "svc.M", Arg(), Reply())).Text());
    // Waiting for the connection to finish first makes the outcome of the second call certain.
    co_await c.value()->GetTransportClient()->Done().Wait();
    out.push_back((co_await c.value()->Call(Context(), "svc.M", Arg(), Reply())).Text());
    co_return out;
  });
  ScriptedTransporter::stallWrites = false;
  EXPECT_EQ(r, (std::vector<std::string>{"write timeout", "connection is closed"}));
}

TEST(Connection, CallNumberingAndErrors) {
  RegisterScripted();
  testkit::IoThread io;
  auto r = io.Run([&]() -> asio::awaitable<std::vector<std::string>> {
    auto c = co_await rpcClient::New(co_await asio::this_coro::executor, "tcp", "x:1", Scripted());
    std::vector<std::string> out;
    if (!c) co_return out;
    auto& rc = *c.value();
    // Go() returns without waiting for the answer, so both calls stay in the pending table and
    // hold sequence numbers 1 and 2.
    auto g1 = co_await rc.Go(Context(), "a.b", Arg(), Reply(), nullptr);
    auto g2 = co_await rc.Go(Context(), "a.b", Arg(), Reply(), nullptr);
    out.push_back(std::to_string(g1->seq) + "," + std::to_string(g2->seq));
    out.push_back(std::to_string(rc.PendingCount()));
    auto bad = co_await rc.Call(Context(), "nodot", Arg(), Reply());
    out.push_back(bad.Text());
    Context ctx;
    ctx.WithTimeout(std::chrono::milliseconds(1));
    out.push_back((co_await rc.Call(ctx, "a.b", Arg(), Reply())).Text());
    // The two entries are g1 and g2; neither the ill-formed name nor the timed-out call has left
    // one behind.
    out.push_back(std::to_string(rc.PendingCount()));  // the timed-out call left the table
    Context ign;
    // The presence of the key is what counts. The call returns without error although no answer
    // arrives and no timeout is set.
    ign.WithValue(ContextKeyIgnoreReply, 1);
    out.push_back((co_await rc.Call(ign, "a.b", Arg(), Reply())).Text());
    EXPECT_FALSE(rc.Close());
    // The first Close() succeeds and a repeated one reports that the connection is closed.
    out.push_back(rc.Close().Text());
    // The errors of g1 and g2 are read after this wait, when the connection has finished ending
    // its pending calls.
    co_await rc.GetTransportClient()->Done().Wait();
    std::string g1err, g2err;
    out.push_back(g1->Error.Text() + "|" + g2->Error.Text());  // local close: pending calls end
    out.push_back((co_await rc.Call(Context(), "a.b", Arg(), Reply())).Text());
    co_return out;
  });
  EXPECT_EQ(r, (std::vector<std::string>{"1,2", "2", "service.method request ill-formed: nodot",
                                         "client request timeout", "2", "", "connection is closed",
                                         "connection is closed|connection is closed",
                                         "connection is closed"}));
}

}  // namespace
}  // namespace orvex
