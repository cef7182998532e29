// The wrong-password counter against a real redis-server.
#include "api/username/pwderr.h"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>

#include "testkit/stores/stores.h"

namespace brisend::username {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using env::redis::RedisClient;

template <class F>
auto RunCo(asio::io_context& ioc, F f) {
  // The closure stays alive in parameter f until the future is ready. A lambda coroutine reaches
  // its captures through the closure object, so f must outlive the coroutine.
  auto fut = asio::co_spawn(ioc, f(), asio::use_future);
  // An io_context that has run out of work stays stopped, and run_one() would then return at once
  // without running anything. The restart lets several calls share one context.
  ioc.restart();
  while (fut.wait_for(std::chrono::seconds(0)) != std::future_status::ready) ioc.run_one();
  // get() also rethrows whatever the coroutine threw, so a fault inside it fails the test.
  return fut.get();
}

// Member order matters: the server starts before its address is read, and destruction runs in
// reverse, so the client goes before the io_context whose executor it was given, and the server
// goes last.
struct Fixture {
  testkit::RedisServer srv;
  asio::io_context ioc;
  std::shared_ptr<RedisClient> rc;
  Fixture() {
    env::redis::Options o;
    o.addr = srv.Addr();
    o.poolSize = 2;
    o.commandTimeout = 2s;
    o.dialTimeout = 2s;
    rc = std::make_shared<RedisClient>(ioc.get_executor(), o);
  }
  PwdErrCounter Counter(std::chrono::seconds window = kPwdErrWindow) {
    return PwdErrCounter([rc = rc] { return rc; }, window);
  }
};

TEST(PwdErrCounter, SixWrongPasswordsLockTheNameWithARenewedWindow) {
  Fixture f;
  PwdErrCounter c = f.Counter();
  RunCo(f.ioc, [&]() -> asio::awaitable<void> {
    for (int i = 1; i <= 6; ++i) {
      // Before pass i the count is i - 1, so the last check in the loop sees 5, still under the
      // limit of 6.
      EXPECT_FALSE(co_await c.IsLimited("alice")) << "before wrong password " << i;
      EXPECT_FALSE(co_await c.Incr("alice"));
    }
    EXPECT_TRUE(co_await c.IsLimited("alice"));
    auto n = co_await f.rc->Get("u:alice:pwderr");
    EXPECT_TRUE(n && *n == "6");
    // The name is kept as sent: another letter case is another counter.
    EXPECT_FALSE(co_await c.IsLimited("Alice"));

    // Each increment sets the window again.
    EXPECT_TRUE(co_await f.rc->Expire("u:alice:pwderr", 5s));
    // The expiry was just cut to 5 seconds, so a TTL above 5 can come only from this increment.
    EXPECT_FALSE(co_await c.Incr("alice"));
    auto ttl = co_await f.rc->TTL("u:alice:pwderr");
    EXPECT_TRUE(ttl && *ttl > 5 && *ttl <= 1800) << (ttl ? *ttl : -99);
  });
}

TEST(PwdErrCounter, ACounterWithoutExpiryGetsOneAndOddValuesCountAsZero) {
  Fixture f;
  PwdErrCounter c = f.Counter();
  RunCo(f.ioc, [&]() -> asio::awaitable<void> {
    // A key left without expiry (by anything) would lock the name for ever; the next wrong
    // password gives it the window.
    EXPECT_FALSE(co_await f.rc->Set("u:bob:pwderr", "9"));
    // 9 is over the limit of 6, and the key was set without an expiry.
    EXPECT_TRUE(co_await c.IsLimited("bob"));
    EXPECT_FALSE(co_await c.Incr("bob"));
    auto ttl = co_await f.rc->TTL("u:bob:pwderr");
    // Redis answers -1 for a key without expiry, so a positive TTL shows that the increment added
    // one.
    EXPECT_TRUE(ttl && *ttl > 0 && *ttl <= 1800);

    EXPECT_FALSE(co_await f.rc->Set("u:carol:pwderr", "many"));
    EXPECT_FALSE(co_await c.IsLimited("carol"));
    // A name with spaces and line breaks stays one key argument.
    std::string odd = "x\r\nFLUSHALL\r\n y";
    EXPECT_FALSE(co_await c.Incr(odd));
    auto v = co_await f.rc->Get("u:" + odd + ":pwderr");
    EXPECT_TRUE(v && *v == "1");
    // Had the line breaks split the command, FLUSHALL would have removed this key. The 10 is the 9
    // set above plus one increment.
    auto bob = co_await f.rc->Get("u:bob:pwderr");
    EXPECT_TRUE(bob && *bob == "10");
  });
}

TEST(PwdErrCounter, TheLockEndsWhenTheWindowExpires) {
  Fixture f;
  PwdErrCounter c = f.Counter(1s);
  RunCo(f.ioc, [&]() -> asio::awaitable<void> {
    for (int i = 0; i < 6; ++i) EXPECT_FALSE(co_await c.Incr("dave"));
    EXPECT_TRUE(co_await c.IsLimited("dave"));
    // Wait (generously) for the key to expire; no assertion on how long it takes.
    bool limited = true;
    asio::steady_timer t(co_await asio::this_coro::executor);
    // At most 200 waits of 50 ms, about 10 seconds for a window of one second.
    for (int i = 0; i < 200 && limited; ++i) {
      t.expires_after(50ms);
      co_await t.async_wait(asio::use_awaitable);
      limited = co_await c.IsLimited("dave");
    }
    EXPECT_FALSE(limited);
    // IsLimited is also false when Redis fails, so the missing key is checked separately to prove
    // that it expired.
    auto gone = co_await f.rc->Exists("u:dave:pwderr");
    EXPECT_TRUE(gone && !*gone);
  });
}

TEST(PwdErrCounter, AStoreOutageNeitherLocksNorCrashes) {
  Fixture f;
  PwdErrCounter c = f.Counter();
  // A null getter takes the branch without a store, while c has a client whose server is stopped.
  PwdErrCounter none(nullptr);
  f.srv.Stop();
  RunCo(f.ioc, [&]() -> asio::awaitable<void> {
    EXPECT_FALSE(co_await c.IsLimited("erin"));
    // An Error that tests true holds a failure, so the increment reports the outage although the
    // read above hides it.
    EXPECT_TRUE(co_await c.Incr("erin"));
    EXPECT_FALSE(co_await none.IsLimited("erin"));
    EXPECT_TRUE(co_await none.Incr("erin"));
  });
}

}  // namespace
}  // namespace brisend::username
