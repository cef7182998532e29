/*
 * Exercises the coroutine client and the subscriber against a Redis server that a test starts,
 * stops and restarts itself. In the client tests a coroutine lambda goes to RunCo, which runs the
 * io_context on the calling thread until that coroutine ends, so awaited commands go out one after
 * another. The thread-sharing test lets worker threads run the context instead, and the subscriber
 * reports through Events, where the test thread waits. In the checks an Error is true on failure
 * while a Result is true on success, so EXPECT_FALSE around Ping or Set means that it worked.
 */
#include "internal/env/redis/client.h"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "internal/env/redis/subscriber.h"
#include "testkit/stores/stores.h"

namespace brisend::env::redis {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;

// Runs one coroutine to its end on the calling thread and hands back its result. The closure f is
// held by value in this frame, so a coroutine that reaches its captures through f stays valid
// until get() returns.
template <class F>
auto RunCo(asio::io_context& ioc, F f) {
  // The client keeps reads pending on its connections, so run() would not return by itself.
  auto fut = asio::co_spawn(ioc, f(), asio::use_future);
  // Clears the stopped state left by an earlier stop() or by running out of work; without it
  // run_one() would return at once with nothing done.
  ioc.restart();
  while (fut.wait_for(std::chrono::seconds(0)) != std::future_status::ready) ioc.run_one();
  // Also rethrows an exception that escaped the coroutine, so it surfaces in the calling test.
  return fut.get();
}

// Only the address and pool size differ from the defaults: no password, database 0 and a 3 s
// command time-out unless a test changes them.
Options Opt(const testkit::RedisServer& s) {
  Options o;
  o.addr = s.Addr();
  o.poolSize = 2;
  return o;
}

TEST(RedisClientTest, CommandsAgainstRealServer) {
  testkit::RedisServer srv;
  asio::io_context ioc;
  RedisClient rc(ioc.get_executor(), Opt(srv));
  RunCo(ioc, [&]() -> asio::awaitable<void> {
    EXPECT_FALSE(co_await rc.Ping());
    auto miss = co_await rc.Get("nokey");
    EXPECT_TRUE(!miss && IsNil(miss.error()));
    // Arguments are sent as they are: no text of a key or value becomes a command.
    std::string evil = "k\r\nFLUSHALL\r\n \"x\"";
    // The explicit length 4 keeps the NUL inside the value; built from the literal alone, the
    // string would end after "v".
    EXPECT_FALSE(co_await rc.Set(evil, std::string("v\0\r\n", 4)));
    auto got = co_await rc.Get(evil);
    EXPECT_TRUE(got && *got == std::string("v\0\r\n", 4));
    EXPECT_FALSE(co_await rc.Set("ttl", "1", 100s));
    auto ttl = co_await rc.TTL("ttl");
    // A range, since a second may tick away before the TTL is read. Above 0 also rules out -1 (no
    // expiry) and -2 (no key).
    EXPECT_TRUE(ttl && *ttl > 0 && *ttl <= 100);
    auto i1 = co_await rc.Incr("n");
    auto i2 = co_await rc.Incr("n");
    EXPECT_TRUE(i1 && i2 && *i1 == 1 && *i2 == 2);
    // IncrExpire gives an expiry once, also to a counter that had none.
    auto c1 = co_await rc.IncrExpire("n", 50s);
    // The two Incr calls left n at 2, so this one returns 3.
    EXPECT_TRUE(c1 && *c1 == 3);
    ttl = co_await rc.TTL("n");
    EXPECT_TRUE(ttl && *ttl > 0 && *ttl <= 50);
    EXPECT_FALSE(co_await rc.HSet("h", "f1", "a"));
    EXPECT_FALSE(co_await rc.HSet("h", "f2", "b"));
    auto hv = co_await rc.HGet("h", "f1");
    EXPECT_TRUE(hv && *hv == "a");
    auto hm = co_await rc.HGet("h", "nofield");
    EXPECT_TRUE(!hm && IsNil(hm.error()));
    auto all = co_await rc.HGetAll("h");
    EXPECT_TRUE(all && all->size() == 2);
    auto empty = co_await rc.HGetAll("nohash");
    // A missing hash is an empty list, not ErrNil() as for a missing field in HGet.
    EXPECT_TRUE(empty && empty->empty());
    auto hi = co_await rc.HIncrBy("h", "cnt", 2);
    // The field cnt did not exist, so it counts from 0.
    EXPECT_TRUE(hi && *hi == 2);
    // Here n is a string holding "3", not a hash. The server's text must come through with
    // WRONGTYPE at its very start.
    auto wrong = co_await rc.HGet("n", "f");  // WRONGTYPE from the server
    EXPECT_TRUE(!wrong && wrong.error().Text().rfind("WRONGTYPE", 0) == 0);
    std::vector<std::string> vals{"a", "b", "c"};
    auto len = co_await rc.RPush("l", vals);
    EXPECT_TRUE(len && *len == 3);
    auto lp = co_await rc.LPop("l");
    EXPECT_TRUE(lp && *lp == "a");
    // After the LPop the list is b, c; keeping index 0 to 0 leaves b alone.
    EXPECT_FALSE(co_await rc.LTrim("l", 0, 0));
    auto lr = co_await rc.LRange("l", 0, -1);
    EXPECT_TRUE(lr && *lr == std::vector<std::string>{"b"});
    auto ex = co_await rc.Expire("l", 10s);
    EXPECT_TRUE(ex && *ex);
    std::vector<std::string> dels{"l", "h", "nokey"};
    auto d = co_await rc.Del(dels);
    // Counts the keys really removed: l and h existed, nokey did not.
    EXPECT_TRUE(d && *d == 2);
    auto pub = co_await rc.Publish("chan", "x");
    EXPECT_TRUE(pub && *pub == 0);
  });
}

TEST(RedisClientTest, PasswordAndDatabase) {
  testkit::RedisServer srv;
  asio::io_context ioc;
  // Connects without a password, which the server accepts until the CONFIG SET below. That command
  // must run before rc and bad send theirs, as they log in with AUTH.
  RedisClient admin(ioc.get_executor(), Opt(srv));
  Options o = Opt(srv);
  o.password = "pw";
  o.db = 3;
  RedisClient rc(ioc.get_executor(), o);
  // The constructor takes Options by value, so rc keeps "pw" although o changes here.
  o.password = "wrong";
  RedisClient bad(ioc.get_executor(), o);
  RunCo(ioc, [&]() -> asio::awaitable<void> {
    std::vector<std::string> cfg{"CONFIG", "SET", "requirepass", "pw"};
    EXPECT_TRUE(co_await admin.Do(cfg));
    EXPECT_FALSE(co_await rc.Set("k", "in-db-3"));
    // The script reads k in whichever database its connection has selected, so it finds the value
    // only if that is the one Set wrote to.
    std::vector<std::string> sel{"EVAL", "return redis.call('GET', 'k')", "0"};
    auto v = co_await rc.Do(sel);
    EXPECT_TRUE(v && v->str == "in-db-3");
    auto e = co_await bad.Ping();
    EXPECT_TRUE(e);
  });
}

TEST(RedisClientTest, RecoversAfterOutageAndTimeout) {
  testkit::RedisServer srv;
  asio::io_context ioc;
  Options o = Opt(srv);
  // With a single connection, the Get after the time-out cannot succeed by landing on another,
  // healthy one.
  o.poolSize = 1;
  o.commandTimeout = 300ms;
  o.dialTimeout = 2s;
  RedisClient rc(ioc.get_executor(), o);
  RunCo(ioc, [&]() -> asio::awaitable<void> {
    EXPECT_FALSE(co_await rc.Set("a", "1"));
    // A command that outlives its time-out fails, and the connection is replaced.
    std::vector<std::string> blpop{"BLPOP", "never", "0"};
    auto t = co_await rc.Do(blpop);
    EXPECT_TRUE(!t && t.error().Text() == "redis: i/o timeout");
    auto a = co_await rc.Get("a");
    EXPECT_TRUE(a && *a == "1");
  });
  srv.Stop();
  RunCo(ioc, [&]() -> asio::awaitable<void> {
    auto e = co_await rc.Get("a");
    // An outage must not look like an absent key, hence the check that the error is not nil.
    EXPECT_TRUE(!e && !IsNil(e.error()));
    EXPECT_TRUE(co_await rc.Ping());
  });
  srv.Start();
  RunCo(ioc, [&]() -> asio::awaitable<void> {
    EXPECT_FALSE(co_await rc.Ping());
    auto g = co_await rc.Get("a");  // a fresh, empty server
    EXPECT_TRUE(!g && IsNil(g.error()));
  });
}

TEST(RedisClientTest, EachCommandWaitsForItsOwnDeadline) {
  testkit::RedisServer srv;
  asio::io_context ioc;
  Options o = Opt(srv);
  o.poolSize = 1;
  o.commandTimeout = 300ms;
  RedisClient rc(ioc.get_executor(), o);
  RunCo(ioc, [&]() -> asio::awaitable<void> {
    // The SET's deadline passes while the BLPOP below still has 200 ms to go: the BLPOP must
    // fail at its own deadline, and a command queued behind it on the connection with it.
    EXPECT_FALSE(co_await rc.Set("a", "1"));
    auto ex = co_await asio::this_coro::executor;
    // Puts the BLPOP at about 200 ms after the SET: the SET's deadline falls at 300 ms, the
    // BLPOP's own at 500 ms.
    asio::steady_timer pause(ex, 200ms);
    co_await pause.async_wait(asio::use_awaitable);
    auto start = std::chrono::steady_clock::now();
    std::vector<std::string> blpop{"BLPOP", "never", "0"};
    auto hung = asio::co_spawn(ex, rc.Do(blpop), asio::use_future);
    // Yields once so the spawned coroutine runs ahead of this one; a Get sent first would be
    // answered at once and prove nothing.
    co_await asio::post(ex, asio::use_awaitable);  // the BLPOP is submitted first
    auto g = co_await rc.Get("a");
    auto took = std::chrono::steady_clock::now() - start;
    EXPECT_TRUE(!g && !IsNil(g.error()));
    // Measured from just before the BLPOP; a failure caused by the SET's older deadline would show
    // up after about 100 ms.
    EXPECT_GE(took, 300ms);
    // Polls with short timer waits because blocking on the future would hold the only thread
    // running the io_context, and the BLPOP could never finish.
    while (hung.wait_for(0s) != std::future_status::ready) {
      asio::steady_timer step(ex, 1ms);
      co_await step.async_wait(asio::use_awaitable);
    }
    auto t = hung.get();
    EXPECT_TRUE(!t && t.error().Text() == "redis: i/o timeout");
    auto a = co_await rc.Get("a");  // a new connection
    EXPECT_TRUE(a && *a == "1");
  });
}

TEST(RedisClientTest, BadAddressesFailCleanly) {
  asio::io_context ioc;
  for (std::string addr : {"127.0.0.1:notaport", "", "127.0.0.1:0", "[::1"}) {
    Options o;
    o.addr = addr;
    RedisClient rc(ioc.get_executor(), o);
    auto err = RunCo(ioc, [&]() -> asio::awaitable<utils::Error> { co_return co_await rc.Ping(); });
    EXPECT_TRUE(err) << addr;
  }
  Options o;
  o.addr = "127.0.0.1:" + std::to_string(testkit::PickFreePort());  // nothing listens
  RedisClient rc(ioc.get_executor(), o);
  auto err = RunCo(ioc, [&]() -> asio::awaitable<utils::Error> { co_return co_await rc.Ping(); });
  EXPECT_TRUE(err);
  // This address is well formed, so the failure must come from connecting, and the text has to say
  // so.
  EXPECT_NE(err.Text().find("dial tcp"), std::string::npos) << err.Text();
}

TEST(RedisClientTest, ManyThreadsShareOneClient) {
  testkit::RedisServer srv;
  asio::io_context ioc;
  Options o = Opt(srv);
  o.poolSize = 3;
  RedisClient rc(ioc.get_executor(), o);
  constexpr int kPerThread = 100;
  std::vector<std::future<void>> done;
  // The 400 coroutines only queue up here; they start once the threads below call run().
  for (int i = 0; i < 4 * kPerThread; ++i) {
    done.push_back(asio::co_spawn(
        ioc, [&]() -> asio::awaitable<void> { EXPECT_TRUE(co_await rc.Incr("c")); },
        asio::use_future));
  }
  // Keeps run() from returning for lack of work, so the workers stay until stop().
  auto guard = asio::make_work_guard(ioc);
  std::vector<std::thread> ts;
  for (int t = 0; t < 4; ++t) ts.emplace_back([&] { ioc.run(); });
  for (auto& f : done) f.get();
  // Comes after every future is ready, so no increment is cut off. Once the threads are joined,
  // RunCo can drive the context alone.
  ioc.stop();
  for (auto& t : ts) t.join();
  auto n = RunCo(ioc, [&]() -> asio::awaitable<std::string> {
    auto r = co_await rc.Get("c");
    // On failure the error text is returned, so the comparison below prints the cause.
    co_return r ? *r : r.error().Text();
  });
  // One INCR per coroutine: a lost or repeated one would move the total away from 400.
  EXPECT_EQ(n, std::to_string(4 * kPerThread));
}

// Collects a subscriber's events for a test thread to wait on.
struct Events {
  // Guards messages, subscribed and errors, which the callbacks change while the test thread
  // waits.
  std::mutex mu;
  std::condition_variable cv;
  std::vector<std::string> messages;
  int subscribed = 0;
  int errors = 0;
  template <class P>
  void WaitFor(P pred) {
    std::unique_lock lk(mu);
    // The predicate runs with mu held, so it may read the fields but must not lock mu. It is
    // checked before waiting too, so an event that came earlier is not missed.
    ASSERT_TRUE(cv.wait_for(lk, 20s, [&] { return pred(); }));
  }
  // The callbacks capture this, so the Events object must outlive the subscriber using them; the
  // test declares it first.
  Subscriber::Callbacks Callbacks() {
    return {[this](const std::string& ch, const std::string& p) {
              std::lock_guard lk(mu);
              messages.push_back(ch + ":" + p);
              cv.notify_all();
            },
            [this](const utils::Error&) {
              std::lock_guard lk(mu);
              ++errors;
              cv.notify_all();
            },
            [this] {
              std::lock_guard lk(mu);
              ++subscribed;
              cv.notify_all();
            }};
  }
};

TEST(RedisSubscriberTest, ReceivesAndResubscribesAfterOutage) {
  testkit::RedisServer srv;
  asio::io_context ioc;
  RedisClient rc(ioc.get_executor(), Opt(srv));
  Events ev;
  Subscriber sub(Opt(srv), "news", ev.Callbacks(), 50ms);
  sub.Start();
  // Redis does not store published messages, so the Publish must wait until the subscription is in
  // place.
  ev.WaitFor([&] { return ev.subscribed == 1; });
  RunCo(ioc,
        [&]() -> asio::awaitable<void> { EXPECT_TRUE(co_await rc.Publish("news", "one\r\nX")); });
  ev.WaitFor([&] { return ev.messages.size() == 1; });
  EXPECT_EQ(ev.messages[0], "news:one\r\nX");
  srv.Stop();
  // At least one, since failed attempts to reconnect may add more while the server is down.
  ev.WaitFor([&] { return ev.errors >= 1; });
  srv.Start();
  // The second subscription comes without another call to Start(), and only after it can "two" be
  // received.
  ev.WaitFor([&] { return ev.subscribed == 2; });
  RunCo(ioc, [&]() -> asio::awaitable<void> { EXPECT_TRUE(co_await rc.Publish("news", "two")); });
  ev.WaitFor([&] { return ev.messages.size() == 2; });
  EXPECT_EQ(ev.messages[1], "news:two");
  sub.Stop();
}

}  // namespace
}  // namespace brisend::env::redis
