// The session-check verifiers (meizu, toutiao, vivo) against the fake channel server, whose
// simulators check the signature, client key and token on their own.
#include "internal/thirdparty/meizu/meizu.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "internal/thirdparty/frame/course.h"
#include "internal/thirdparty/toutiao/toutiao.h"
#include "internal/thirdparty/vivo/vivo.h"
#include "testkit/channelserver/canary.h"
#include "testkit/channelserver/meizu_sim.h"
#include "testkit/channelserver/toutiao_sim.h"
#include "testkit/channelserver/verify_run.h"
#include "testkit/channelserver/vivo_sim.h"

namespace brisend::tp::meizu {
namespace {

using ::testing::IsEmpty;

class SessionCheckTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { testkit::ChannelServer::TrustTestCA(); }
  struct Case {
    std::string name;
    std::function<void()> script;
    testkit::ParamList params;
    uint32_t appID;
    std::string err;  // "" accepted; else the exact error
    std::string msg;
  };
  void Run(thirdparty::Thirdpartyer& v, const std::vector<Case>& cases, const std::string& user) {
    for (const auto& c : cases) {
      c.script();
      auto p = testkit::LoginParams(c.appID, 1, c.params);
      auto [r, err] = testkit::RunVerify(v, p);
      EXPECT_THAT(canary.Leaks(r ? r->Msg : "", err), IsEmpty()) << c.name;
      if (c.err.empty()) {
        ASSERT_FALSE(err) << c.name << ": " << err.Text();
        EXPECT_EQ(r->UserName, user) << c.name;
        EXPECT_EQ(r->Sex, 1);
        EXPECT_EQ(r->UserFrom, 0);
        continue;
      }
      ASSERT_TRUE(err) << c.name;
      EXPECT_EQ(err.Text().substr(0, c.err.size()), c.err) << c.name;
      EXPECT_EQ(r ? r->Msg : "", c.msg) << c.name;
    }
  }
  testkit::ChannelServer cs;
  testkit::SecretCanary canary;
};

TEST_F(SessionCheckTest, Meizu) {
  const std::string secret = canary.Make("secret");
  const std::string session = canary.Make("session") + " +/=&\xe4\xb8\xad";
  Meizu v;
  ASSERT_FALSE(v.Config("check_session_url: " + cs.HttpsURL("/mz") +
                        "\napps:\n  1001:\n    id: \"1 2\"\n    key: k\n" + "    secret: \"" +
                        secret + "\"\n  1002:\n"));
  auto sim = [&](int code, std::string s = "") {
    return [=, this] {
      cs.SetHandler("/mz", testkit::sim::MakeMeizu({"1 2", s.empty() ? secret : s, session, code}));
    };
  };
  const testkit::ParamList ok{{"uid", "u/1"}, {"session", session}, {"name", "n"}};
  const std::string c120 = "return {status=120,msg=\"系统错误，请稍后重试120(CODE:";
  Run(v,
      {
          {"accepted", sim(200), ok, 1001, "", ""},
          {"only spaces is a session",
           [&] {
             cs.SetHandler("/mz", testkit::sim::MakeMeizu({"1 2", secret, "   "}));
           },
           {{"uid", "u/1"}, {"session", "   "}, {"name", "n"}},
           1001,
           "",
           ""},
          {"no uid",
           sim(200),
           {{"session", "s"}, {"name", "n"}},
           1001,
           "param(uid) is required",
           ""},
          {"no name",
           sim(200),
           {{"uid", "u"}, {"session", "s"}},
           1001,
           "param(name) is required",
           ""},
          {"no app", sim(200), ok, 9, "get appinfo failed, appid: 9", ""},
          {"empty app entry", sim(200), ok, 1002, "get appinfo failed, appid: 1002", ""},
          {"wrong secret", sim(200, "other"), ok, 1001, "sign error", c120 + "198005)\"}"},
          {"channel code", sim(300), ok, 1001, "ok", c120 + "300)\"}"},
          {"code as text", [&] { cs.Set("/mz", testkit::ChannelReply::JSON(R"({"code":"200"})")); },
           ok, 1001, "unmarshal error: ", ""},
          {"status", [&] { cs.Set("/mz", {.status = 500}); }, ok, 1001,
           "post faileld, url: https://", ""},
      },
      "meizuu/1");
  EXPECT_EQ(cs.Requests("/mz").at(0).Header("Content-Type"),
            "application/x-www-form-urlencoded; charset=UTF-8");
  EXPECT_EQ(cs.Requests("/mz").at(0).Form("sign_type"), "md5");
}

TEST_F(SessionCheckTest, Toutiao) {
  const std::string token = canary.Make("token") + "+/=";
  toutiao::Toutiao v;
  ASSERT_FALSE(
      v.Config("check_user_url: " + cs.HttpsURL("/tt") + "\napps:\n  1001:\n    client_key: ck\n"));
  auto sim = [&](std::string message) {
    return [=, this] { cs.SetHandler("/tt", testkit::sim::MakeToutiao({"ck", token, message})); };
  };
  const testkit::ParamList ok{{"uid", "7"}, {"token", token}};
  Run(v,
      {
          {"accepted", sim("success"), ok, 1001, "", ""},
          {"any message but error", sim("whatever"), ok, 1001, "", ""},
          {"message error", sim("error"), ok, 1001, "toutiao verify error: ok", ""},
          {"token refused",
           sim("success"),
           {{"uid", "7"}, {"token", "x"}},
           1001,
           "toutiao verify error: bad token",
           ""},
          {"no token", sim("success"), {{"uid", "7"}}, 1001, "param(token) is required", ""},
          {"no app", sim("success"), ok, 5, "get toutiao appinfo failed, appid: 5", ""},
          {"status", [&] { cs.Set("/tt", {.status = 500}); }, ok, 1001, "post error: ", ""},
      },
      "Tt7");
  EXPECT_FALSE(cs.Requests("/tt").at(0).HasHeader("Content-Type"));
}

TEST_F(SessionCheckTest, Vivo) {
  const std::string token = canary.Make("authtoken") + "+/=&x";
  vivo::Vivo v;
  ASSERT_FALSE(v.Config("verify_login_url: " + cs.HttpsURL("/vv") + "\n"));
  auto sim = [&](int code, std::string openid = "vo-1") {
    return [=, this] { cs.SetHandler("/vv", testkit::sim::MakeVivo({token, openid, code})); };
  };
  const testkit::ParamList ok{{"authtoken", token}, {"username", "u"}};
  Run(v,
      {
          {"accepted", sim(0), ok, 1, "", ""},
          {"token refused",
           sim(0),
           {{"authtoken", "zz"}, {"username", "u"}},
           1,
           "vivo verify code: 20002, msg: {false }",
           "return {status=120,msg=\"系统错误，请稍后重试120(CODE:20002)\"}"},
          {"empty open id",
           [&] { cs.Set("/vv", testkit::ChannelReply::JSON(R"({"retcode":0,"data":{}})")); }, ok, 1,
           "vivo verify error: openid is empty", ""},
          {"no username", sim(0), {{"authtoken", token}}, 1, "param(username) is required", ""},
          {"status", [&] { cs.Set("/vv", {.status = 500}); }, ok, 1, "post failed, url: https://",
           ""},
      },
      "vivovo-1");
  const auto req = cs.Requests("/vv").at(0);
  EXPECT_EQ(req.Query("opentoken"), token);  // escaped on the wire, whole at vivo
  EXPECT_EQ(req.Header("Content-Type"), "application/x-www-form-urlencoded");
  EXPECT_EQ(req.body, "");

  // An open ID is taken without a call; success false with an open ID is still accepted.
  const size_t calls = cs.Count("/vv");
  auto p = testkit::LoginParams(1, 1, {{"openid", "oid"}});
  EXPECT_EQ(testkit::RunVerify(v, p).first->UserName, "vivooid");
  EXPECT_EQ(cs.Count("/vv"), calls);
  cs.Set("/vv",
         testkit::ChannelReply::JSON(R"({"retcode":0,"data":{"success":false,"openid":"o2"}})"));
  auto q = testkit::LoginParams(1, 1, ok);
  EXPECT_EQ(testkit::RunVerify(v, q).first->UserName, "vivoo2");
  // Without a section the post goes to an empty address and fails as a call.
  vivo::Vivo bare;
  EXPECT_EQ(testkit::RunVerify(bare, q).second.Text().rfind("post failed, url: , error: ", 0), 0u);
}

// A channel slower than the deadline is a failed call (the deadline scaled down for the test).
TEST_F(SessionCheckTest, SlowChannelIsAFailedCall) {
  Meizu mz;
  ASSERT_FALSE(mz.Config("check_session_url: " + cs.HttpsURL("/slow") +
                         "\napps:\n  1:\n    id: i\n    secret: s\n"));
  toutiao::Toutiao tt;
  ASSERT_FALSE(
      tt.Config("check_user_url: " + cs.HttpsURL("/slow") + "\napps:\n  1:\n    client_key: ck\n"));
  vivo::Vivo vv;
  ASSERT_FALSE(vv.Config("verify_login_url: " + cs.HttpsURL("/slow") + "\n"));
  cs.Set("/slow", {.body = R"({"code":200})", .delay = std::chrono::milliseconds(1500)});
  SetTimeScaleForTest(0.05);
  const std::pair<thirdparty::Thirdpartyer*, const char*> cases[] = {
      {&mz, "post faileld, url: "}, {&tt, "post error: "}, {&vv, "post failed, url: "}};
  for (const auto& [v, want] : cases) {
    auto p = testkit::LoginParams(1, 1,
                                  {{"uid", "u"},
                                   {"session", "s"},
                                   {"name", "n"},
                                   {"token", "t"},
                                   {"authtoken", "a"},
                                   {"username", "n"}});
    // The answer would pass (or fail otherwise) had the call outlived its deadline.
    auto [r, err] = testkit::RunVerify(*v, p);
    ASSERT_TRUE(err);
    EXPECT_EQ(err.Text().rfind(want, 0), 0u) << err.Text();
  }
  SetTimeScaleForTest(1);
}

}  // namespace
}  // namespace brisend::tp::meizu
