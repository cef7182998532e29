/*
 * Runs the maintainer against a test Redis server and counts the GETs that server reports, which
 * shows whether a call reached Redis or was answered from memory. One test moves an injected clock
 * by hand through the guard period; the other starts eight first calls together. Both drive a
 * single io_context on the test's own thread.
 */
#include "internal/pkg/wxtoken/wxtoken.h"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include "internal/pkg/log/log.h"
#include "testkit/stores/stores.h"

namespace brisend::wxtoken {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;

template <class F>
auto RunCo(asio::io_context& ioc, F f) {
  auto fut = asio::co_spawn(ioc, f(), asio::use_future);
  // An io_context that ran out of work stays stopped, and run_one would then return at once
  // forever. The loop ends once the result is in, and get rethrows what the coroutine threw.
  ioc.restart();
  while (fut.wait_for(0s) != std::future_status::ready) ioc.run_one();
  return fut.get();
}

// GET calls the server has served so far.
asio::awaitable<int> GetCalls(env::redis::RedisClient& rc) {
  std::vector<std::string> cmd{"INFO", "commandstats"};
  auto r = co_await rc.Do(cmd);
  if (!r) co_return -1;
  auto pos = r->str.find("cmdstat_get:calls=");
  // Redis lists a command only after its first call, so a missing entry means 0; -1 marks a failed
  // INFO.
  if (pos == std::string::npos) co_return 0;
  // 18 is the length of "cmdstat_get:calls="; stoi stops at the comma after the number.
  co_return std::stoi(r->str.substr(pos + 18));
}

TEST(WXTokenMaintainer, TenSecondGuardWithInjectedClock) {
  testkit::RedisServer srv;
  asio::io_context ioc;
  env::redis::Options o;
  o.addr = srv.Addr();
  auto rc = std::make_shared<env::redis::RedisClient>(ioc.get_executor(), o);
  auto t0 = std::chrono::steady_clock::time_point{} + 1000s;
  auto now = t0;
  // The clock reads now by reference, so assigning to it moves the maintainer's time.
  TokenMaintainer m(rc, [&] { return now; });
  log::Capture cap;
  RunCo(ioc, [&]() -> asio::awaitable<void> {
    auto tok = co_await m.GetTokenByApp("wxapp1");  // key missing: empty token
    EXPECT_EQ(tok.AppId, "wxapp1");
    EXPECT_EQ(tok.AccessToken, "");
    EXPECT_EQ(co_await GetCalls(*rc), 1);
    EXPECT_FALSE(co_await rc->Set("wxapp1", "SECRET-TOKEN-1"));
    now = t0 + 2s;
    co_await m.RefreshToken(tok);  // guard shut: no read
    EXPECT_EQ(co_await GetCalls(*rc), 1);
    // Redis holds a token by now, but the cached empty one is still served.
    EXPECT_EQ((co_await m.GetTokenByApp("wxapp1")).AccessToken, "");
    now = t0 + 9s;
    co_await m.RefreshToken(tok);
    EXPECT_EQ(co_await GetCalls(*rc), 1);
    // The period counts from the load at t0; the refused refreshes at 2 s and 9 s did not extend
    // it.
    now = t0 + 11s;
    co_await m.RefreshToken(tok);  // guard open again: one read
    EXPECT_EQ(co_await GetCalls(*rc), 2);
    EXPECT_EQ((co_await m.GetTokenByApp("wxapp1")).AccessToken, "SECRET-TOKEN-1");
    // A failed read keeps the cached token.
    std::vector<std::string> keys(1, "wxapp1");
    EXPECT_TRUE(co_await rc->Del(keys));
    now = t0 + 30s;
    co_await m.RefreshToken(tok);
    EXPECT_EQ((co_await m.GetTokenByApp("wxapp1")).AccessToken, "SECRET-TOKEN-1");
    // A refresh of an unknown application makes its entry and loads it.
    EXPECT_FALSE(co_await rc->Set("wxapp2", "SECRET-TOKEN-2"));
    // Only AppId matters to a refresh, so AccessToken stays empty.
    WXToken other;
    other.AppId = "wxapp2";
    co_await m.RefreshToken(other);
    EXPECT_EQ((co_await m.GetTokenByApp("wxapp2")).AccessToken, "SECRET-TOKEN-2");
  });
  std::string text = cap.Text();
  EXPECT_NE(text.find("TokenMaintainerSingleApp.RefreshToken for app wxapp1"), std::string::npos);
  EXPECT_EQ(text.find("SECRET-TOKEN"), std::string::npos);
}

TEST(WXTokenMaintainer, ConcurrentFirstCallsShareOneRead) {
  testkit::RedisServer srv;
  asio::io_context ioc;
  env::redis::Options o;
  o.addr = srv.Addr();
  auto rc = std::make_shared<env::redis::RedisClient>(ioc.get_executor(), o);
  TokenMaintainer m(rc);
  RunCo(ioc, [&]() -> asio::awaitable<void> { EXPECT_FALSE(co_await rc->Set("wx3", "tok3")); });
  std::vector<std::future<std::string>> calls;
  // These coroutines are only queued here; nothing runs until RunCo drives the context below.
  for (int i = 0; i < 8; ++i) {
    calls.push_back(asio::co_spawn(
        ioc,
        [&]() -> asio::awaitable<std::string> {
          co_return (co_await m.GetTokenByApp("wx3")).AccessToken;
        },
        asio::use_future));
  }
  RunCo(ioc, [&]() -> asio::awaitable<void> {
    for (auto& c : calls) {
      while (c.wait_for(0s) != std::future_status::ready) {
        // The short timer hands the thread back to the loop; blocking on the future here would
        // keep the calls from ever finishing.
        asio::steady_timer t(co_await asio::this_coro::executor, 1ms);
        co_await t.async_wait(asio::use_awaitable);
      }
    }
    EXPECT_EQ(co_await GetCalls(*rc), 1);
  });
  for (auto& c : calls) EXPECT_EQ(c.get(), "tok3");
}

}  // namespace
}  // namespace brisend::wxtoken
