#include "internal/thirdparty/meituan/meituan.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "testkit/channelserver/canary.h"
#include "testkit/channelserver/channelserver.h"
#include "testkit/channelserver/run_verify.h"

namespace brisend::tp::meituan {
namespace {

using ::testing::IsEmpty;
using ::testing::StartsWith;

class MeiTuanTest : public ::testing::Test {
 protected:
  void SetUp() override {
    testkit::ChannelServer::TrustTestCA();
    secret_ = canary_.Make("mtsecret");
    // The session endpoint: the app's secret and a known code give user 1 and a token.
    cs_.SetHandler("/session", [s = secret_](const testkit::ChannelRequest& r) {
      if (!r.json || r.Header("Content-Type") != "application/json") return testkit::ChannelReply{.status = 415};
      const auto& j = *r.json;
      if (j.value("appId", "") != "mt-app" || j.value("appSecret", "") != s || j.value("grantType", "") != "authorization_code")
        return testkit::ChannelReply::JSON(R"({"code":40001,"msg":"bad app"})");
      if (j.value("code", "") == "empty-code") return testkit::ChannelReply::JSON(R"({"code":0,"data":{"mgcIds":[]}})");
      if (j.value("code", "") != "good-code") return testkit::ChannelReply::JSON(R"({"code":40029,"msg":"invalid code"})");
      return testkit::ChannelReply::JSON(
          R"({"code":0,"msg":"ok","data":{"mgcIds":[1,2],"unionId":18446744073709551615,"mgcidsStr":["1","2"],"accessToken":"mt-access-7788"}})");
    });
    ASSERT_FALSE(v_.Config("jscode2session_url: " + cs_.HttpsURL("/session") + "\naes_key_32B_hex: " +
                           std::string(64, 'a') + "\napps:\n  1:\n    app_id: mt-app\n    secret: " + secret_ + "\n"));
  }
  testkit::SecretCanary canary_;
  testkit::ChannelServer cs_;
  std::string secret_;
  MeiTuan v_;
};

TEST_F(MeiTuanTest, CodeThenToken) {
  canary_.Watch("mt-access-7788", "access token");
  auto p = testkit::MakeParams({{"code", "good-code"}, {"nickName", "N"}});
  auto [r, err] = testkit::RunVerify(v_, p);
  ASSERT_FALSE(err) << err.Text();
  EXPECT_EQ(r->UserName, "0000000000000001");
  EXPECT_EQ(r->OpenID.size(), 72u);
  EXPECT_EQ(r->Custom, "1;mt-access-7788");
  EXPECT_EQ(r->NickName, "N");
  EXPECT_EQ(r->AvatarURL, "");
  auto [r2, e2] = testkit::RunVerify(v_, p);
  EXPECT_NE(r2->OpenID, r->OpenID);

  size_t calls = cs_.Count("/session");
  auto later = testkit::MakeParams({{"openid", r->OpenID}});
  auto [r3, e3] = testkit::RunVerify(v_, later);
  ASSERT_FALSE(e3) << e3.Text();
  EXPECT_EQ(r3->UserName, "0000000000000001");
  EXPECT_EQ(r3->OpenID, r->OpenID);
  EXPECT_EQ(cs_.Count("/session"), calls);

  std::string flipped = r->OpenID;
  flipped[40] = flipped[40] == '0' ? '1' : '0';
  MeiTuan other;
  ASSERT_FALSE(other.Config("aes_key_32B_hex: " + std::string(64, 'b') + "\n"));
  for (auto [token, v] : {std::pair{flipped, &v_}, std::pair{std::string("xyz"), &v_},
                          std::pair{r->OpenID.substr(0, 20), &v_}, std::pair{r->OpenID, &other}}) {
    auto pt = testkit::MakeParams({{"openid", token}});
    EXPECT_FALSE(testkit::RunVerify(*v, pt).first) << token;
  }
  EXPECT_THAT(canary_.FindInLog(), IsEmpty());
}

TEST_F(MeiTuanTest, Refusals) {
  struct Case {
    std::map<std::string, std::string> q;
    uint32_t app;
    std::string want;
  } cases[] = {
      {{}, 1, "Need either openid or code for meituan login"},
      {{{"code", "bad"}}, 1, "JScode2sessionURL: invalid code"},
      {{{"code", "good-code"}}, 9, "JScode2sessionURL: bad app"},  // no apps entry: sent empty
      {{{"code", "empty-code"}}, 1, "no userids returned from jscode2session_url"},
  };
  for (auto& c : cases) {
    auto p = testkit::MakeParams(c.q, c.app);
    EXPECT_EQ(testkit::RunVerify(v_, p).second.Text(), c.want);
  }
  auto p = testkit::MakeParams({{"code", "good-code"}});
  cs_.Set("/session", testkit::ChannelReply::JSON(R"({"code":0,"data":{"mgcIds":["1"]}})"));
  EXPECT_THAT(testkit::RunVerify(v_, p).second.Text(), StartsWith("parse data field of response body: "));
  cs_.Set("/session", testkit::ChannelReply::JSON("<html>"));
  EXPECT_THAT(testkit::RunVerify(v_, p).second.Text(), StartsWith("parse response body: "));
  cs_.Set("/session", {.status = 502});
  EXPECT_THAT(testkit::RunVerify(v_, p).second.Text(), StartsWith("http: "));
  cs_.Set("/session", {.drop = true});
  auto [r, err] = testkit::RunVerify(v_, p);
  EXPECT_THAT(err.Text(), StartsWith("make http request: "));
  EXPECT_THAT(canary_.Leaks("", err), IsEmpty());

  // A key that does not decode leaves no key: every seal and opening then fails.
  MeiTuan bad;
  EXPECT_TRUE(bad.Config("aes_key_32B_hex: 00ff0g\n"));
  EXPECT_TRUE(bad.Key.empty());
}

}  // namespace
}  // namespace brisend::tp::meituan
