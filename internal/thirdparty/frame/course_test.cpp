// The common course: parameter and credential refusals, refusal texts, deadlines, test
// hooks, the after-login hash on a real redis-server, section decoding.
#include "internal/thirdparty/frame/course.h"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_future.hpp>
#include <map>

#include "internal/env/redis/client.h"
#include "internal/thirdparty/frame/section.h"
#include "testkit/stores/stores.h"

namespace brisend::tp {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;

TEST(Course, RequiredParametersAndCredentials) {
  thirdparty::Params p;
  p.Set("uid", "u1");
  p.Set("token", "");
  EXPECT_FALSE(Require(p, "uid"));
  EXPECT_EQ(Require(p, "uid", "token", "openid").Text(), "param(token) is required");
  EXPECT_EQ(Require(p, "openid", "token").Text(), "param(openid) is required");
  EXPECT_EQ(NoAppError("qq", 1001).Text(), "get qq appinfo failed, appid: 1001");
  EXPECT_EQ(AppRecordKey(3, 400), "app.3_400");
  std::map<uint32_t, std::string> apps{{1001, "a"}};
  ASSERT_NE(FindApp(apps, 1001u), nullptr);
  EXPECT_EQ(*FindApp(apps, 1001u), "a");
  EXPECT_EQ(FindApp(apps, 1002u), nullptr);
}

TEST(Course, RefusalTexts) {
  EXPECT_EQ(CodeRefusal(5), "return {status=120,msg=\"系统错误，请稍后重试120(CODE:5)\"}");
  EXPECT_EQ(CodeRefusal(-1), "return {status=120,msg=\"系统错误，请稍后重试120(CODE:-1)\"}");
  EXPECT_EQ(CodeRefusal("40029"),
            "return {status=120,msg=\"系统错误，请稍后重试120(CODE:40029)\"}");
  // A code text from a channel cannot end the reply's text value early.
  EXPECT_EQ(CodeRefusal("1\"}os.exit()--"),
            "return {status=120,msg=\"系统错误，请稍后重试120(CODE:1\\\"}os.exit()--)\"}");
  EXPECT_EQ(ReauthorizeRefusal(), "return {status=1520,msg=\"登录失败，请重新授权\"}");
  auto out = RefuseWithMsg("m", utils::Error("e"));
  ASSERT_TRUE(out.first);
  EXPECT_EQ(out.first->Msg, "m");
  EXPECT_EQ(out.second.Text(), "e");
  EXPECT_FALSE(Refuse(utils::Error("x")).first);
  EXPECT_EQ(NickOr("", "acc"), "acc");
  EXPECT_EQ(NickOr("n", "acc"), "n");
  EXPECT_EQ(Md5Upper(""), "D41D8CD98F00B204E9800998ECF8427E");
  // RFC 4231 test case 2.
  EXPECT_EQ(HmacSha256Hex("what do ya want for nothing?", "Jefe"),
            "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843");
}

TEST(Course, StepErrorsHideTheQuery) {
  utils::Error e = StepError("get failed", "https://u:p@h.example/x?secret=S3CR3T&code=C0DE",
                             utils::Error("status 500"));
  EXPECT_EQ(e.Text(), "get failed, url: https://h.example/x, error: status 500");
}

TEST(Course, DeadlinesScaleAndHooks) {
  EXPECT_EQ(CallTimeout(), 4000ms);
  EXPECT_EQ(CallTimeout(3000ms), 3000ms);
  SetTimeScaleForTest(0.01);
  EXPECT_EQ(CallTimeout(), 40ms);
  EXPECT_EQ(CallTimeout(3000ms), 30ms);
  SetTimeScaleForTest(1);
  EXPECT_EQ(CallTimeout(), 4000ms);

  auto fixed = std::chrono::system_clock::time_point(std::chrono::milliseconds(1700000000123));
  SetClockForTest([fixed] { return fixed; });
  EXPECT_EQ(NowUnixSeconds(), 1700000000);
  EXPECT_EQ(NowUnixMillis(), 1700000000123);
  SetClockForTest(nullptr);
  EXPECT_GT(NowUnixSeconds(), 1700000000);

  SetRandomForTest([](uint64_t n) { return n - 1; });
  EXPECT_EQ(RandomBelow(9), 8u);
  SetRandomForTest(nullptr);
  for (int i = 0; i < 100; ++i) EXPECT_LT(RandomBelow(9), 9u);
}

template <class F>
auto RunCo(asio::io_context& ioc, F f) {
  auto fut = asio::co_spawn(ioc, f(), asio::use_future);
  ioc.restart();
  while (fut.wait_for(std::chrono::seconds(0)) != std::future_status::ready) ioc.run_one();
  return fut.get();
}

TEST(Course, AfterLoginHashWritesFieldsAndExpiry) {
  testkit::RedisServer srv;
  asio::io_context ioc;
  env::redis::Options o;
  o.addr = srv.Addr();
  o.poolSize = 2;
  auto rc = std::make_shared<env::redis::RedisClient>(ioc.get_executor(), o);
  SetHashStoreForTest(rc);
  // Waits (bounded) until the hash holds want; the writes run on their own.
  auto waitFor = [&](std::string key,
                     size_t want) -> asio::awaitable<std::map<std::string, std::string>> {
    asio::steady_timer t(ioc);
    for (int i = 0; i < 500; ++i) {
      auto all = co_await rc->HGetAll(key);
      auto ttl = co_await rc->TTL(key);
      if (all && all->size() >= want && ttl && *ttl > 0)
        co_return std::map<std::string, std::string>(all->begin(), all->end());
      t.expires_after(10ms);
      co_await t.async_wait(asio::use_awaitable);
    }
    co_return std::map<std::string, std::string>{};
  };
  RunCo(ioc, [&]() -> asio::awaitable<void> {
    // An existing hash keeps its other fields; the listed ones are overwritten.
    EXPECT_FALSE(co_await rc->HSet("user_42", "other", "kept"));
    EXPECT_FALSE(co_await rc->HSet("user_42", "mi_uid", "old"));
    auto one = AfterLoginHash(ioc.get_executor(), {{"mi_session", "s1"}, {"mi_uid", "u1"}});
    one(42);
    auto h = co_await waitFor("user_42", 3);
    EXPECT_EQ(h["other"], "kept");
    EXPECT_EQ(h["mi_uid"], "u1");
    EXPECT_EQ(h["mi_session"], "s1");
    auto ttl = co_await rc->TTL("user_42");
    EXPECT_TRUE(ttl && *ttl > 86000 && *ttl <= 86400);

    auto each = AfterLoginHash(ioc.get_executor(), {{"min_session_key", "k"}, {"o1_msk", "k"}},
                               HashWrite::EachField);
    each(7);
    h = co_await waitFor("user_7", 2);
    EXPECT_EQ(h["min_session_key"], "k");
    EXPECT_EQ(h["o1_msk"], "k");
  });
  SetHashStoreForTest(nullptr);
}

struct App {
  std::string id;
  std::string secret;
  int32_t server = 0;
};

struct Rec {
  std::string url;
  std::map<uint32_t, App> apps;
  std::map<std::string, App> named;
  std::string sub;
};

utils::Error DecodeRec(std::string_view text, Rec& r) {
  auto app = [](Section& a, App& e) {
    a.Read("id", e.id);
    a.Read("secret", e.secret);
    a.Read("server_id", e.server);
  };
  return DecodeSection(text, [&](Section& s) {
    s.Read("verify_url", r.url);
    s.Map<uint32_t, App>("apps", r.apps, app);
    s.Map<std::string, App>("named", r.named, app);
    s.Nested("lh", [&](Section& n) { n.Read("url", r.sub); });
  });
}

TEST(Section, DecodingRules) {
  Rec r;
  ASSERT_FALSE(
      DecodeRec("verify_url: https://h/v?a=%s\napps:\n  1001: {id: a1, secret: s1, server_id: 3}\n"
                "  1002:\nnamed:\n  x-1: {id: n}\nlh: {url: u}\nunknown: 1\n",
                r));
  EXPECT_EQ(r.url, "https://h/v?a=%s");
  ASSERT_EQ(r.apps.size(), 2u);
  EXPECT_EQ(r.apps[1001].secret, "s1");
  EXPECT_EQ(r.apps[1001].server, 3);
  EXPECT_EQ(r.apps[1002].id, "");
  EXPECT_EQ(r.named["x-1"].id, "n");
  EXPECT_EQ(r.sub, "u");

  struct Bad {
    const char* text;
    const char* errPart;
  };
  const Bad bad[] = {
      {"apps:\n  abc: {id: a}\n", "apps.abc"},
      {"apps:\n  -1: {id: a}\n", "apps.-1"},
      {"apps:\n  1001: {server_id: x}\n", "apps.1001.server_id"},
      {"apps: [1, 2]\n", "apps"},
      {"apps:\n  1001: text\n", "apps.1001"},
      {"verify_url: [a]\n", "verify_url"},
      {"- a\n- b\n", "section is not a mapping"},
      {"a: [\n", "decode section"},
  };
  for (const Bad& b : bad) {
    Rec x;
    utils::Error e = DecodeRec(b.text, x);
    ASSERT_TRUE(e) << b.text;
    EXPECT_NE(e.Text().find(b.errPart), std::string::npos) << e.Text();
  }
  Rec empty;
  EXPECT_FALSE(DecodeRec("", empty));
  EXPECT_FALSE(DecodeRec("null", empty));
  EXPECT_TRUE(empty.apps.empty());
}

}  // namespace
}  // namespace brisend::tp
