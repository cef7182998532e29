// The douyin and douyinh5 verifiers against the fake channel server, whose simulators check
// the HMAC-SHA1 signature and the jscode2session parameters on their own.
#include "internal/thirdparty/douyin/douyin.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "internal/thirdparty/douyinh5/douyinh5.h"
#include "internal/thirdparty/frame/course.h"
#include "libs/utils/digest.h"
#include "testkit/channelserver/canary.h"
#include "testkit/channelserver/douyin_sim.h"
#include "testkit/channelserver/douyinh5_sim.h"
#include "testkit/channelserver/verify_run.h"

namespace brisend::tp::douyin {
namespace {

using ::testing::IsEmpty;

class DouyinTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { testkit::ChannelServer::TrustTestCA(); }
  testkit::ChannelServer cs;
};

TEST_F(DouyinTest, NativeLoginAndRefusals) {
  testkit::SecretCanary canary;
  const std::string secret = canary.Make("secret") + "+/=&";
  const std::string token = canary.Make("access_token") + " +/=&\xe4\xb8\xad";
  Douyin v;
  ASSERT_FALSE(v.Config("verify_user_url: " + cs.HttpsURL("/dy") +
                        "\napps:\n  1001:\n    id: -7\n    secret: \"" + secret + "\"\n"));
  struct Case {
    std::string name;
    std::string data;
    int code;
    std::string token;
    std::string err;  // prefix; "" accepted
    std::string msg;
    std::string nick;
  };
  const std::string md5 = ::utils::Md5Sum("sdk-1");
  const Case cases[] = {
      {"accepted", R"({"sdk_open_id":"sdk-1","nickname":"abcdefghij","avatar_url":"http://a"})", 0,
       token, "", "", "abcdefgh"},
      {"empty nickname", R"({"sdk_open_id":"sdk-1"})", 0, token, "", "", md5.substr(0, 8)},
      {"split character", R"({"sdk_open_id":"sdk-1","nickname":"抖音用户"})", 0, token, "", "",
       "抖音"},
      {"code 5", R"({})", 5, token, "douyin verify failed, code: 5, message: m",
       "return {status=120,msg=\"系统错误，请稍后重试120(CODE:5)\"}", ""},
      {"token refused", R"({})", 0, "other", "douyin verify failed, code: 3, message: token",
       "return {status=120,msg=\"系统错误，请稍后重试120(CODE:3)\"}", ""},
      {"no open id", R"({"nickname":"x"})", 0, token, "douyin verify failed: empty sdk_open_id", "",
       ""},
      {"code as text", R"({"sdk_open_id":1})", 0, token, "data.sdk_open_id", "", ""},
  };
  for (const auto& c : cases) {
    cs.SetHandler("/dy", testkit::sim::MakeDouyin({"-7", secret, token, c.code, c.data}));
    auto p = testkit::LoginParams(1001, 1, {{"access_token", c.token}});
    auto [r, err] = testkit::RunVerify(v, p);
    EXPECT_THAT(canary.Leaks(r ? r->Msg : "", err), IsEmpty()) << c.name;
    if (c.err.empty()) {
      ASSERT_FALSE(err) << c.name << ": " << err.Text();
      EXPECT_EQ(r->UserName, md5);
      EXPECT_EQ(r->OpenID, "sdk-1");
      EXPECT_EQ(r->NickName, c.nick) << c.name;
      EXPECT_EQ(r->UserFrom, 0);
      continue;
    }
    ASSERT_TRUE(err) << c.name;
    EXPECT_NE(err.Text().find(c.err), std::string::npos) << c.name << ": " << err.Text();
    EXPECT_EQ(r ? r->Msg : "", c.msg) << c.name;
  }
  const auto req = cs.Requests("/dy").at(0);
  EXPECT_EQ(req.Header("Content-Type"), "application/x-www-form-urlencoded");
  EXPECT_EQ(req.Form("access_token"), token);

  auto noApp = testkit::LoginParams(5, 1, {{"access_token", token}});
  const size_t before = cs.Count("/dy");
  EXPECT_EQ(testkit::RunVerify(v, noApp).second.Text(), "get douyin appinfo failed, appId: 5");
  EXPECT_EQ(cs.Count("/dy"), before);
  cs.Set("/dy", {.status = 500});
  auto p = testkit::LoginParams(1001, 1, {{"access_token", token}});
  auto err = testkit::RunVerify(v, p).second;
  EXPECT_EQ(err.Text().rfind("douyin verify failed, url: https://", 0), 0u) << err.Text();
  EXPECT_THAT(canary.Leaks("", err), IsEmpty());
}

TEST_F(DouyinTest, H5CodeAndShortcut) {
  testkit::SecretCanary canary;
  const std::string secret = canary.Make("secret");
  const std::string code = canary.Make("code") + "+/= &";
  testkit::sim::DouyinH5Sim sim{"tt123", secret, code};
  canary.Watch(sim.sessionKey, "session_key");
  cs.SetHandler("/j2s", testkit::sim::MakeDouyinH5(sim));
  douyinh5::DouyinH5 v;
  ASSERT_FALSE(v.Config("app_id: tt123\nsecret: " + secret +
                        "\njscode2session_url: " + cs.HttpsURL("/j2s") + "\n"));

  auto p = testkit::LoginParams(1001, 1, {{"code", code}});
  auto [r, err] = testkit::RunVerify(v, p);
  ASSERT_FALSE(err) << err.Text();
  EXPECT_EQ(r->UserName, "dyh5" + ::utils::Md5Sum("dyo-1"));
  EXPECT_EQ(r->NickName, ::utils::Md5Sum("dyo-1"));
  EXPECT_EQ(cs.Requests("/j2s").at(0).Header("Content-Type"), "application/json");
  // The shortcut takes the presented open ID without a call, in the same account space.
  auto s = testkit::LoginParams(1001, 1, {{"openid", "dyo-1"}, {"code", code}});
  auto [sr, serr] = testkit::RunVerify(v, s);
  ASSERT_FALSE(serr);
  EXPECT_EQ(sr->UserName, r->UserName);
  EXPECT_EQ(cs.Count("/j2s"), 1u);

  struct Case {
    std::string name;
    std::function<void()> script;
    testkit::ParamList params;
    std::string err;
  };
  const Case cases[] = {
      {"neither", [] {}, {}, "param(code) is required"},
      {"bad code",
       [] {},
       {{"code", "nope"}},
       "douyinh5_verify_failed, returned err_no is not 0, url:https://"},
      {"anonymous",
       [&] {
         cs.Set("/j2s", testkit::ChannelReply::JSON(R"({"error":0,"anonymous_openid":"a"})"));
       },
       {{"code", code}},
       "douyinh5_verify_failed, empty openid"},
      {"not json",
       [&] { cs.Set("/j2s", {.body = "session_key=" + sim.sessionKey}); },
       {{"code", code}},
       "douyinh5_verify_failed, failed to unmarshal result"},
      {"status",
       [&] { cs.Set("/j2s", {.status = 500}); },
       {{"code", code}},
       "douyinh5_verify_failed, failed to make request, req:{appid:tt123} error: "},
  };
  for (const auto& c : cases) {
    c.script();
    auto q = testkit::LoginParams(1001, 1, c.params);
    auto [res, e] = testkit::RunVerify(v, q);
    ASSERT_TRUE(e) << c.name;
    EXPECT_FALSE(res) << c.name;
    EXPECT_EQ(e.Text().rfind(c.err, 0), 0u) << c.name << ": " << e.Text();
    EXPECT_THAT(canary.Leaks("", e), IsEmpty()) << c.name;
  }
}

}  // namespace
}  // namespace brisend::tp::douyin
