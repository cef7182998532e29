// The Xiaomi verifiers (xiaomi, gold, mih5, miweb) against the fake channel server, whose
// simulators recompute every signature; the after-login hash on a real redis-server.
#include "internal/thirdparty/xiaomi/xiaomi.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <thread>

#include "configs/configs.h"
#include "internal/env/redis/client.h"
#include "internal/thirdparty/frame/course.h"
#include "internal/thirdparty/xiaomih5/xiaomih5.h"
#include "internal/thirdparty/xiaomiweb/xiaomiweb.h"
#include "testkit/channelserver/canary.h"
#include "testkit/channelserver/verify_run.h"
#include "testkit/channelserver/xiaomi_sim.h"
#include "testkit/channelserver/xiaomiweb_sim.h"
#include "testkit/stores/stores.h"

namespace brisend::tp::xiaomi {
namespace {

using ::testing::IsEmpty;
using namespace std::chrono_literals;

// A session holding the characters a raw URL would change.
const std::string kSession = "s b+c/d=e&f\xe4\xb8\xad";

class XiaomiTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { testkit::ChannelServer::TrustTestCA(); }
  void SetUp() override {
    ASSERT_FALSE(configs::InitThirdPartyText("userfrom:\n  xiaomi: 11\n  gold: 12\n"));
  }
  std::string Apps(const std::string& secret = "sec+/= t") {
    return "apps:\n  1001:\n    id: \"2882303761517\"\n    key: k\n    secret: \"" + secret +
           "\"\n";
  }
  testkit::ChannelServer cs;
};

TEST_F(XiaomiTest, SessionCheckByQueryAndForm) {
  cs.SetHandler("/verify",
                testkit::sim::MakeXiaomiSession({"2882303761517", "sec+/= t", false, 200}));
  cs.SetHandler("/h5", testkit::sim::MakeXiaomiSession({"2882303761517", "sec+/= t", true, 200}));
  Xiaomi gold;
  ASSERT_FALSE(gold.Config("verify_session_url: " + cs.HttpsURL("/verify") + "\n" + Apps()));
  xiaomih5::XiaomiH5 h5;
  ASSERT_FALSE(h5.Config("api_url: " + cs.HttpsURL("/h5") + "\n" + Apps()));

  auto p = testkit::LoginParams(1001, 1, {{"session", kSession}, {"uid", "100 1"}});
  auto [r, err] = testkit::RunVerify(gold, p);
  ASSERT_FALSE(err) << err.Text();
  EXPECT_EQ(r->UserName, "xiaomi-100 1");
  EXPECT_EQ(r->OpenID, "100 1");
  EXPECT_EQ(r->NickName, "xiaomi-100 1");
  EXPECT_EQ(r->UserFrom, 0);  // the pipeline takes the key's own code
  EXPECT_TRUE(r->AfterLogin);
  const auto get = cs.Requests("/verify").at(0);
  EXPECT_EQ(get.method, "GET");
  EXPECT_EQ(get.Query("session"), kSession);  // escaped on the wire, whole at Xiaomi

  auto [h, herr] = testkit::RunVerify(h5, p);
  ASSERT_FALSE(herr) << herr.Text();
  EXPECT_EQ(h->UserName, "xiaomi-100 1");
  EXPECT_EQ(h->UserFrom, 11);
  const auto post = cs.Requests("/h5").at(0);
  EXPECT_EQ(post.method, "POST");
  EXPECT_EQ(post.Header("Content-Type"), "application/x-www-form-urlencoded");
  EXPECT_EQ(post.Form("session"), kSession);

  p.Set("nickname", "Nick");
  EXPECT_EQ(testkit::RunVerify(gold, p).first->NickName, "Nick");
}

TEST_F(XiaomiTest, RefusalTable) {
  Xiaomi xm;
  ASSERT_FALSE(xm.Config("verify_session_url: " + cs.HttpsURL("/verify") + "\n" + Apps()));
  xiaomih5::XiaomiH5 h5;
  ASSERT_FALSE(h5.Config("api_url: " + cs.HttpsURL("/verify") + "\n" + Apps()));
  struct Case {
    std::string name;
    thirdparty::Thirdpartyer* v;
    std::function<void()> script;
    testkit::ParamList params;
    uint32_t appID;
    std::string err;  // prefix
    std::string msg;
  };
  auto sim = [&](int code, bool form, std::string secret = "sec+/= t") {
    return [=, this] {
      cs.SetHandler("/verify",
                    testkit::sim::MakeXiaomiSession({"2882303761517", secret, form, code}));
    };
  };
  const testkit::ParamList ok{{"session", kSession}, {"uid", "7"}};
  const std::string code120 = "return {status=120,msg=\"系统错误，请稍后重试120(CODE:";
  const Case cases[] = {
      {"no session", &xm, sim(200, false), {{"uid", "7"}}, 1001, "param(session) is required", ""},
      {"no uid", &xm, sim(200, false), {{"session", "s"}}, 1001, "param(uid) is required", ""},
      {"no app", &xm, sim(200, false), ok, 9, "get xiaome appinfo failed, appid: 9", ""},
      {"mih5 no app", &h5, sim(200, true), ok, 9, "get mih5 appinfo failed, appid: 9", ""},
      {"reauthorize", &xm, sim(1520, false), ok, 1001, "xiaomi verify failed, code: 1520, msg: m",
       "return {status=1520,msg=\"登录失败，请重新授权\"}"},
      {"mih5 1520 is a plain code", &h5, sim(1520, true), ok, 1001,
       "mih5 verify failed, code: 1520", code120 + "1520)\"}"},
      {"wrong secret", &xm, sim(200, false, "other"), ok, 1001, "xiaomi verify failed, code: 1525",
       code120 + "1525)\"}"},
      {"status 500", &xm, [&] { cs.Set("/verify", {.status = 500}); }, ok, 1001,
       "get failed, url: https://", ""},
      {"mih5 status 500", &h5, [&] { cs.Set("/verify", {.status = 500}); }, ok, 1001,
       "post failed, url: https://", ""},
      {"not json", &xm, [&] { cs.Set("/verify", {.body = "x"}); }, ok, 1001,
       "unmarshal error: ", ""},
      {"errcode as text", &xm,
       [&] { cs.Set("/verify", testkit::ChannelReply::JSON(R"({"errcode":"200"})")); }, ok, 1001,
       "unmarshal error: ", ""},
  };
  for (const auto& c : cases) {
    c.script();
    auto p = testkit::LoginParams(c.appID, 1, c.params);
    auto [r, err] = testkit::RunVerify(*c.v, p);
    ASSERT_TRUE(err) << c.name;
    EXPECT_EQ(err.Text().rfind(c.err, 0), 0u) << c.name << ": " << err.Text();
    EXPECT_EQ(r ? r->Msg : "", c.msg) << c.name;
    if (r) {
      EXPECT_EQ(r->UserName, "") << c.name;
    }
  }
}

TEST_F(XiaomiTest, MiwebTokenCheck) {
  testkit::SecretCanary canary;
  const std::string secret = canary.Make("secret_key");
  const std::string token = canary.Make("token") + " +/=&";
  cs.SetHandler("/web", testkit::sim::MakeXiaomiWeb({"app 1", "g/1", secret, token}));
  xiaomiweb::Xiaomiweb v;
  ASSERT_FALSE(v.Config("api_url: " + cs.HttpsURL("/web") +
                        "\napps:\n  1001:\n    game_id: g/1\n    app_id: app 1\n" +
                        "    secret_key: \"" + secret + "\"\n"));
  auto p = testkit::LoginParams(1001, 1, {{"token", token}});
  auto [r, err] = testkit::RunVerify(v, p);
  ASSERT_FALSE(err) << err.Text();
  EXPECT_EQ(r->UserName, "mi-1001");
  EXPECT_EQ(r->OpenID, "1001");
  EXPECT_EQ(r->NickName, "mi");
  EXPECT_EQ(r->AvatarURL, "http://a/mi.png");
  EXPECT_EQ(r->Sex, 0);
  EXPECT_EQ(r->UserFrom, 11);
  EXPECT_EQ(cs.Requests("/web").at(0).Header("Content-Type"), "application/x-www-form-urlencoded");

  struct Case {
    std::string name;
    std::string token;
    std::string data;  // simulator's data member
    std::string err;
    std::string msg;
  };
  const Case cases[] = {
      {"expired token", "other-token", R"({"uid":1})",
       "miweb verify failed, code: 1520, msg: token expired",
       "return {status=1520,msg=\"登录失败，请重新授权\"}"},
      {"no uid", token, R"({"nickname":"x"})", "miweb verify failed: answer without data.uid", ""},
      {"uid as text", token, R"({"uid":"1"})", "unmarshal error: ", ""},
  };
  for (const auto& c : cases) {
    cs.SetHandler("/web",
                  testkit::sim::MakeXiaomiWeb({"app 1", "g/1", secret, token, 200, c.data}));
    auto q = testkit::LoginParams(1001, 1, {{"token", c.token}});
    auto [res, e] = testkit::RunVerify(v, q);
    ASSERT_TRUE(e) << c.name;
    EXPECT_EQ(e.Text().rfind(c.err, 0), 0u) << c.name << ": " << e.Text();
    EXPECT_EQ(res ? res->Msg : "", c.msg) << c.name;
    EXPECT_THAT(canary.Leaks(res ? res->Msg : "", e), IsEmpty());
  }
  cs.SetHandler("/web", testkit::sim::MakeXiaomiWeb({"app 1", "g/1", secret, token, 7}));
  auto q = testkit::LoginParams(1001, 1, {{"token", token}});
  EXPECT_EQ(testkit::RunVerify(v, q).first->Msg,
            "return {status=120,msg=\"系统错误，请稍后重试120(CODE:7)\"}");
  EXPECT_THAT(canary.FindInLog(), IsEmpty());
}

// One verifier instance serves many logins at once on a context with several threads.
TEST_F(XiaomiTest, ConcurrentLoginsShareOneVerifier) {
  cs.SetHandler("/verify",
                testkit::sim::MakeXiaomiSession({"2882303761517", "sec+/= t", false, 200}));
  Xiaomi v;
  ASSERT_FALSE(v.Config("verify_session_url: " + cs.HttpsURL("/verify") + "\n" + Apps()));
  constexpr int kLogins = 32;
  boost::asio::io_context ioc;
  std::vector<std::future<std::string>> done;
  for (int i = 0; i < kLogins; ++i) {
    done.push_back(boost::asio::co_spawn(
        ioc,
        [&v, i]() -> boost::asio::awaitable<std::string> {
          auto p = testkit::LoginParams(
              1001, 1, {{"session", kSession + std::to_string(i)}, {"uid", std::to_string(i)}});
          auto [r, err] = co_await v.Verify(p);
          co_return err ? err.Text() : r->UserName;
        },
        boost::asio::use_future));
  }
  auto guard = boost::asio::make_work_guard(ioc);
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) threads.emplace_back([&] { ioc.run(); });
  for (int i = 0; i < kLogins; ++i) EXPECT_EQ(done[i].get(), "xiaomi-" + std::to_string(i));
  guard.reset();
  for (auto& t : threads) t.join();
  EXPECT_EQ(cs.Count("/verify"), static_cast<size_t>(kLogins));
}

// The after-login callbacks write their fields into "user_<id>" with a day's expiry.
TEST_F(XiaomiTest, AfterLoginHash) {
  testkit::RedisServer srv;
  boost::asio::io_context ioc;
  env::redis::Options o;
  o.addr = srv.Addr();
  o.poolSize = 1;
  auto rc = std::make_shared<env::redis::RedisClient>(ioc.get_executor(), o);
  SetHashStoreForTest(rc);

  cs.SetHandler("/h5", testkit::sim::MakeXiaomiSession({"2882303761517", "sec+/= t", true, 200}));
  xiaomih5::XiaomiH5 h5;
  ASSERT_FALSE(h5.Config("api_url: " + cs.HttpsURL("/h5") + "\n" + Apps()));
  cs.SetHandler("/web", testkit::sim::MakeXiaomiWeb({"a", "g", "s", "t"}));
  xiaomiweb::Xiaomiweb web;
  ASSERT_FALSE(web.Config("api_url: " + cs.HttpsURL("/web") +
                          "\napps:\n  1001:\n    game_id: g\n    app_id: a\n" +
                          "    secret_key: s\n"));
  // The verifications run on ioc: their callbacks start the writes on the request's executor.
  auto p = testkit::LoginParams(1001, 1, {{"session", kSession}, {"uid", "7"}});
  auto w = testkit::LoginParams(1001, 1, {{"token", "t"}});  // no session, no uid
  auto fut = boost::asio::co_spawn(
      ioc,
      [&]() -> boost::asio::awaitable<void> {
        auto h5r = (co_await h5.Verify(p)).first;
        auto webr = (co_await web.Verify(w)).first;
        EXPECT_TRUE(h5r && h5r->AfterLogin && webr && webr->AfterLogin);
        if (!h5r || !webr || !h5r->AfterLogin || !webr->AfterLogin) co_return;
        h5r->AfterLogin(42);
        webr->AfterLogin(43);
        boost::asio::steady_timer t(ioc);
        std::vector<std::pair<std::string, std::string>> a, b;
        for (int i = 0; i < 500 && (a.size() < 3 || b.size() < 2); ++i) {
          t.expires_after(10ms);
          co_await t.async_wait(boost::asio::use_awaitable);
          if (auto x = co_await rc->HGetAll("user_42"); x) a = *x;
          if (auto y = co_await rc->HGetAll("user_43"); y) b = *y;
        }
        std::map<std::string, std::string> ma(a.begin(), a.end()), mb(b.begin(), b.end());
        EXPECT_EQ(ma, (std::map<std::string, std::string>{
                          {"mi_session", kSession}, {"miH5_session", kSession}, {"mi_uid", "7"}}));
        EXPECT_EQ(mb, (std::map<std::string, std::string>{{"mi_session", ""}, {"mi_uid", ""}}));
        auto ttl = co_await rc->TTL("user_42");
        EXPECT_TRUE(ttl && *ttl > 86000);
      },
      boost::asio::use_future);
  auto guard = boost::asio::make_work_guard(ioc);
  while (fut.wait_for(0s) != std::future_status::ready) ioc.run_one();
  fut.get();
  SetHashStoreForTest(nullptr);
}

}  // namespace
}  // namespace brisend::tp::xiaomi
