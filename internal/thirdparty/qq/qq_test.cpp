#include "internal/thirdparty/qq/qq.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "internal/thirdparty/wechat/tencent_fixture.h"
#include "libs/utils/digest.h"

namespace brisend::tp::qq {
namespace {

using testkit::TencentSim;
using ::testing::IsEmpty;

class QqTest : public testing::TencentFixture {
 protected:
  void SetUp() override {
    secret_ = canary_.Make("qqsecret");
    Sim().AddQQApp("qqapp", secret_);
    std::string section = "code2session_url: " + Sim().QQCode2SessionTemplate() +
                          "\napps:\n  1:\n    id: qqapp\n    secret: " + secret_ + "\n";
    ASSERT_FALSE(q_.Config(section));
  }
  testkit::SecretCanary canary_;
  std::string secret_;
  Qq q_;
};

TEST_F(QqTest, OpenIDTakenAsSent) {
  auto p = MakeParams({{"code", "c"}, {"openid", "o1"}, {"ios", "1"}});
  auto [r, err] = Verify(q_, p);
  ASSERT_FALSE(err);
  EXPECT_EQ(r->UserName, "qq" + ::utils::Md5Sum("o1"));
  EXPECT_EQ(r->OpenID, "o1");
  EXPECT_EQ(r->UserFrom, 22);
  EXPECT_EQ(CS().Count("/qq/jscode2session"), 0u);
}

TEST_F(QqTest, CodeLoginWithoutDataTakesProfileParameters) {
  struct Case {
    std::string sex;
    int64_t want;
  } cases[] = {{"2", 0}, {"1", 1}, {"0", 1}, {"", 1}, {"x", 1}};
  for (auto& c : cases) {
    TencentSim::MiniCode m = Sim().AddQQCode("qqapp", {.openid = "qo", .unionid = "qu"});
    canary_.Watch(m.sessionKey, "session key");
    auto p = MakeParams({{"code", m.code}, {"appid", "qqapp"}, {"sex", c.sex}, {"nickname", "Nick"},
                         {"avatarUrl", "http://a"}, {"ios", "1"}});
    auto [r, err] = Verify(q_, p);
    ASSERT_FALSE(err) << err.Text();
    EXPECT_EQ(r->Sex, c.want) << c.sex;
    EXPECT_EQ(r->OpenID, "iosqo");
    EXPECT_EQ(r->UserName, "qq" + ::utils::Md5Sum("iosqo"));
    EXPECT_EQ(r->NickName, "Nick");
    EXPECT_EQ(r->UnionID, "qu");
    ASSERT_TRUE(r->AfterLogin);
    if (c.sex == "2") {
      r->AfterLogin(77);
      std::map<std::string, std::string> h;
      for (int i = 0; i < 200 && h.size() < 2; ++i) {
        h = Hash("user_77");
        if (h.size() < 2) std::this_thread::sleep_for(std::chrono::milliseconds(10));
      }
      EXPECT_EQ(h["min_session_key"], m.sessionKey);
      EXPECT_EQ(h["nickname"], "Nick");
    }
  }
  EXPECT_THAT(canary_.FindInLog(), IsEmpty());
}

TEST_F(QqTest, CodeLoginWithSealedData) {
  TencentSim::MiniCode m = Sim().AddQQCode("qqapp", {.openid = "qo", .unionid = "qu"});
  auto [data, iv] = TencentSim::Seal(
      R"({"openId":"qo","unionId":"qu","nickName":"NN","province":"P","city":"C","avatarUrl":"http://b","gender":2})",
      m.sessionKey);
  auto p = MakeParams({{"code", m.code}, {"appid", "qqapp"}, {"encryptedData", data}, {"iv", iv}});
  auto [r, err] = Verify(q_, p);
  ASSERT_FALSE(err) << err.Text();
  EXPECT_EQ(r->NickName, "NN");
  EXPECT_EQ(r->Sex, 2);
  EXPECT_EQ(r->AvatarURL, "http://b");
  EXPECT_FALSE(r->AfterLogin);  // the session key is not kept

  // Data without "openId" (or not whole blocks) fails; other missing fields are logged only.
  TencentSim::MiniCode m2 = Sim().AddQQCode("qqapp", {.openid = "qo"});
  auto sealed = TencentSim::Seal(R"({"nickName":"x"})", m2.sessionKey);
  auto p2 = MakeParams({{"code", m2.code}, {"appid", "qqapp"}, {"encryptedData", sealed.first}, {"iv", sealed.second}});
  EXPECT_THAT(Verify(q_, p2).second.Text(), ::testing::StartsWith("get userinfo error: key path not found"));
  TencentSim::MiniCode m3 = Sim().AddQQCode("qqapp", {.openid = "qo"});
  auto p3 = MakeParams({{"code", m3.code}, {"appid", "qqapp"}, {"encryptedData", "YWJj"}, {"iv", sealed.second}});
  EXPECT_FALSE(Verify(q_, p3).first);
  // A session key of a wrong size: the session's identity alone.
  CS().Set("/qq/jscode2session", testkit::ChannelReply::JSON(R"({"errcode":0,"openid":"qo4","unionid":"qu4","session_key":"YWJj"})"));
  auto p4 = MakeParams({{"code", "c4"}, {"appid", "qqapp"}, {"encryptedData", sealed.first}, {"iv", sealed.second}});
  auto [r4, e4] = Verify(q_, p4);
  ASSERT_FALSE(e4) << e4.Text();
  EXPECT_EQ(r4->OpenID, "qo4");
  EXPECT_EQ(r4->NickName, "");
  Sim().Install();
}

TEST_F(QqTest, Refusals) {
  struct Case {
    std::map<std::string, std::string> q;
    uint32_t appID;
    std::string want;
  } cases[] = {
      {{}, 1, "param(code) or param(openid) is required"},
      {{{"code", "c"}}, 1, "param(appid) is required"},
      {{{"code", "c"}, {"appid", "qqapp"}}, 5, "get userinfo error: get qq appinfo failed, appid: 5"},
      {{{"code", "unknown"}, {"appid", "qqapp"}}, 1, "get userinfo error: get userinfo failed, code: 40029, msg: invalid code"},
  };
  for (auto& c : cases) {
    auto p = MakeParams(c.q, {"login"}, c.appID);
    auto [r, err] = Verify(q_, p);
    EXPECT_FALSE(r);
    EXPECT_EQ(err.Text(), c.want);
  }
  CS().Set("/qq/jscode2session", {.status = 502});
  auto p = MakeParams({{"code", "c"}, {"appid", "qqapp"}});
  auto [r, err] = Verify(q_, p);
  EXPECT_THAT(err.Text(), ::testing::StartsWith("get userinfo error: get failed, url: https://127.0.0.1:"));
  EXPECT_THAT(canary_.Leaks("", err), IsEmpty());
  Sim().Install();
}

}  // namespace
}  // namespace brisend::tp::qq
