// The baidu and baidunet verifiers against the fake channel server, whose simulator checks
// the request signature and signs its answer on its own.
#include "internal/thirdparty/baidu/baidu.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "internal/thirdparty/baidunet/baidunet.h"
#include "testkit/channelserver/baidu_sim.h"
#include "testkit/channelserver/canary.h"
#include "testkit/channelserver/verify_run.h"

namespace brisend::tp::baidu {
namespace {

using ::testing::IsEmpty;

const std::string kToken = "tok en+/=&\xe4\xb8\xad";

class BaiduTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { testkit::ChannelServer::TrustTestCA(); }
  std::string Apps() { return "apps:\n  1001:\n    id: \"123\"\n    key: k\n    secret: s3cret\n"; }
  testkit::sim::BaiduSim Sim(bool net) {
    testkit::sim::BaiduSim s;
    s.id = "123";
    s.secret = "s3cret";
    s.token = kToken;
    s.net = net;
    s.uid = "u 1+x";
    return s;
  }
  testkit::ChannelServer cs;
};

TEST_F(BaiduTest, BothChannelsLogIn) {
  cs.SetHandler("/bd", testkit::sim::MakeBaidu(Sim(false)));
  cs.SetHandler("/bdn", testkit::sim::MakeBaidu(Sim(true)));
  Baidu bd;
  ASSERT_FALSE(bd.Config("baidu_login_state_url: " + cs.HttpsURL("/bd") + "\n" + Apps()));
  baidunet::BaiduNet bdn;
  ASSERT_FALSE(bdn.Config("baidunet_login_state_url: " + cs.HttpsURL("/bdn") + "\n" + Apps()));
  auto p = testkit::LoginParams(1001, 1, {{"access_token", kToken}});
  auto [r, err] = testkit::RunVerify(bd, p);
  ASSERT_FALSE(err) << err.Text();
  EXPECT_EQ(r->UserName, "baiduu 1+x");
  EXPECT_EQ(r->OpenID, "u 1+x");
  EXPECT_EQ(r->NickName.size(), 16u);
  EXPECT_EQ(r->Sex, 1);
  EXPECT_EQ(r->UserFrom, 0);
  EXPECT_EQ(cs.Requests("/bd").at(0).method, "POST");
  EXPECT_FALSE(cs.Requests("/bd").at(0).HasHeader("Content-Type"));

  auto [n, nerr] = testkit::RunVerify(bdn, p);
  ASSERT_FALSE(nerr) << nerr.Text();
  EXPECT_EQ(n->UserName, "bdnu 1+x");
  EXPECT_EQ(n->NickName.size(), 20u);
  EXPECT_EQ(cs.Requests("/bdn").at(0).method, "GET");
  EXPECT_EQ(cs.Requests("/bdn").at(0).Query("AccessToken"),
            kToken);  // escaped in the URL, whole at Baidu
  // Each login gets a random nickname of its own.
  EXPECT_NE(testkit::RunVerify(bd, p).first->NickName, r->NickName);
}

TEST_F(BaiduTest, RefusalTable) {
  struct Case {
    std::string name;
    bool net;
    std::function<void(testkit::sim::BaiduSim&)> edit;
    std::string token;
    std::string err;  // prefix
    std::string msg;
  };
  const std::string c120 = "return {status=120,msg=\"系统错误，请稍后重试120(CODE:";
  const Case cases[] = {
      {"wrong token", false, [](auto&) {}, "other", "baidu verify failed, ResultCode: 0",
       c120 + "0)\"}"},
      {"wrong token net", true, [](auto&) {}, "other", "bad request", c120 + "0)\"}"},
      {"code 01", false, [](auto& s) { s.resultCode = "01"; }, kToken,
       "baidu verify failed, ResultCode: 01", c120 + "01)\"}"},
      {"empty code", true, [](auto& s) { s.resultCode = ""; }, kToken, "msg ", c120 + ")\"}"},
      {"answer sign", false, [](auto& s) { s.badAnswerSign = true; }, kToken,
       "sign mismatching, params: ", ""},
      {"answer sign net", true, [](auto& s) { s.badAnswerSign = true; }, kToken,
       "sign mismatching, params: ", ""},
      {"content not json", false, [](auto& s) { s.content = "not json"; }, kToken,
       "unmarshal BaiduVerifyLoginStatusResultContent error: ", ""},
      {"content not json net", true, [](auto& s) { s.content = "not json"; }, kToken,
       "unmarshal VerifyLoginStateResultContent error: ", ""},
      {"content without UID", false, [](auto& s) { s.content = R"({"uid2":"x"})"; }, kToken,
       "baidu verify failed: content without UID", ""},
      {"UID a number", true, [](auto& s) { s.content = R"({"UID":5})"; }, kToken,
       "unmarshal VerifyLoginStateResultContent error: ", ""},
  };
  Baidu bd;
  ASSERT_FALSE(bd.Config("baidu_login_state_url: " + cs.HttpsURL("/s") + "\n" + Apps()));
  baidunet::BaiduNet bdn;
  ASSERT_FALSE(bdn.Config("baidunet_login_state_url: " + cs.HttpsURL("/s") + "\n" + Apps()));
  for (const auto& c : cases) {
    auto sim = Sim(c.net);
    c.edit(sim);
    cs.SetHandler("/s", testkit::sim::MakeBaidu(sim));
    auto p = testkit::LoginParams(1001, 1, {{"access_token", c.token}});
    auto [r, err] = testkit::RunVerify(c.net ? static_cast<thirdparty::Thirdpartyer&>(bdn) : bd, p);
    ASSERT_TRUE(err) << c.name;
    EXPECT_EQ(err.Text().rfind(c.err, 0), 0u) << c.name << ": " << err.Text();
    EXPECT_EQ(r ? r->Msg : "", c.msg) << c.name;
  }
  auto none = testkit::LoginParams(1001, 1, {});
  EXPECT_EQ(testkit::RunVerify(bd, none).second.Text(), "param(access_token) is required");
  auto noApp = testkit::LoginParams(5, 1, {{"access_token", "t"}});
  EXPECT_EQ(testkit::RunVerify(bdn, noApp).second.Text(), "get baidunet appinfo failed, appid: 5");
  cs.Set("/s", {.status = 503});
  auto p = testkit::LoginParams(1001, 1, {{"access_token", kToken}});
  EXPECT_EQ(testkit::RunVerify(bd, p).second.Text().rfind("post failed, url: https://", 0), 0u);
  EXPECT_EQ(testkit::RunVerify(bdn, p).second.Text().rfind("get failed, url: https://", 0), 0u);
  cs.Set("/s", {.body = "{"});
  EXPECT_EQ(testkit::RunVerify(bd, p).second.Text().rfind(
                "unmarshal BaiduVerifyLoginStateResult error: ", 0),
            0u);
  EXPECT_EQ(
      testkit::RunVerify(bdn, p).second.Text().rfind("unmarshal VerifyLoginStateResult error: ", 0),
      0u);
}

TEST_F(BaiduTest, TokenAndSecretStayOut) {
  testkit::SecretCanary canary;
  const std::string token = canary.Make("access_token");
  cs.Set("/s", {.status = 500});
  Baidu bd;
  ASSERT_FALSE(bd.Config("baidu_login_state_url: " + cs.HttpsURL("/s") + "\n" + Apps()));
  auto p = testkit::LoginParams(1001, 1, {{"access_token", token}});
  auto [r, err] = testkit::RunVerify(bd, p);
  EXPECT_THAT(canary.Leaks("", err), IsEmpty()) << err.Text();
  EXPECT_EQ(err.Text().find("s3cret"), std::string::npos);
}

}  // namespace
}  // namespace brisend::tp::baidu
