#include "internal/thirdparty/wechat/wechat.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "internal/pkg/rate/rate.h"
#include "internal/thirdparty/wechat/tencent_fixture.h"
#include "libs/utils/digest.h"

namespace brisend::tp::wechat {
namespace {

using testkit::TencentSim;
using ::testing::IsEmpty;

class WechatTest : public testing::TencentFixture {
 protected:
  void SetUp() override {
    SetBrand(1);
    // The records are cached after their first read, so the secrets stay the same for the
    // whole suite; each test's canary watches them.
    static const std::string secret = "cnry-wxsecret-5Hq2", jsSecret = "cnry-wxjssecret-Zp4", h5Secret = "cnry-wxh5secret-Lk8";
    secret_ = secret;
    jsSecret_ = jsSecret;
    h5Secret_ = h5Secret;
    canary_.Watch(secret_, "app secret");
    canary_.Watch(jsSecret_, "js app secret");
    canary_.Watch(h5Secret_, "h5 app secret");
    PutAppRecord("app.1_2", secret_);
    PutAppRecord("app.js.1_2", jsSecret_);
    PutAppRecord("app_h5.js.1_800", h5Secret_);
    PutAppRecord("app_h5.js.1_900", h5Secret_);
    PutAppRecord("app.1_5", h5Secret_);
    Sim().AddWechatApp("wxapp", secret_);
    Sim().AddWechatApp("wxjs", jsSecret_);
    Sim().AddWechatApp("wxh5", h5Secret_);
    std::string section = "oauth2_url: " + Sim().Oauth2Template() + "\nuserinfo_url: " +
                          Sim().UserInfoTemplate() + "\njscode2session_url: " + Sim().JsCode2SessionTemplate() + "\n";
    ASSERT_FALSE(w_.Config(section));
  }

  // A mini-game code and sealed player data for it.
  std::map<std::string, std::string> MiniLogin(const std::string& app, const std::string& plain,
                                               std::string* sessionKey = nullptr) {
    TencentSim::MiniCode m = Sim().AddMiniCode(app, {.openid = "o-mini", .unionid = "u-mini"});
    canary_.Watch(m.sessionKey, "sessionkey");
    canary_.Watch(m.code, "code");
    auto [data, iv] = TencentSim::Seal(plain, m.sessionKey);
    if (sessionKey) *sessionKey = m.sessionKey;
    // Clients send base64 in a query unescaped, so "+" arrives as a blank.
    for (char& c : data) {
      if (c == '+') c = ' ';
    }
    return {{"wechat_id", app}, {"code", m.code}, {"encryptedData", data}, {"iv", iv}};
  }

  testkit::SecretCanary canary_;
  std::string secret_, jsSecret_, h5Secret_;
  Wechat w_;
};

TEST_F(WechatTest, AppLoginExchangesCodeForPlayer) {
  std::string code = Sim().AddAppCode("wxapp", {.openid = "o-app", .unionid = "u-app", .nickname = "N \"q\"", .headimgurl = "http://img/x"});
  canary_.Watch(code, "code");
  auto p = MakeParams({{"wechat_id", "wxapp"}, {"code", code}, {"wechat_code_verified", "forged"},
                       {"original_username", "victim"}});
  auto [r, err] = Verify(w_, p);
  ASSERT_FALSE(err) << err.Text();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->UserName, "wx" + ::utils::Md5Sum("o-app"));
  EXPECT_EQ(r->OpenID, "o-app");
  EXPECT_EQ(r->UnionID, "u-app");
  EXPECT_EQ(r->NickName, "N \"q\"");
  EXPECT_EQ(r->AvatarURL, "http://img/x");
  EXPECT_EQ(r->Sex, 1);
  EXPECT_EQ(r->UserFrom, 21);
  EXPECT_FALSE(r->AfterLogin);
  EXPECT_EQ(p.Get("wechat_code_verified"), "yes");
  EXPECT_FALSE(p.Get("wechat_access_token").empty());
  EXPECT_EQ(p.Get("wechat_login_from"), "1");
  EXPECT_EQ(p.Get("wechat_login_type"), "1");
  EXPECT_EQ(p.Get("origin_openid"), "o-app");
  // A client's own value of a finding never survives.
  EXPECT_EQ(p.RawParams.count("original_username"), 0u);
  canary_.Watch(p.Get("wechat_access_token"), "access token");
  EXPECT_THAT(canary_.FindInLog(), IsEmpty());
  // The code is single-use: a second exchange is WeChat's refusal.
  auto p2 = MakeParams({{"wechat_id", "wxapp"}, {"code", code}});
  auto [r2, err2] = Verify(w_, p2);
  EXPECT_FALSE(r2);
  EXPECT_THAT(err2.Text(), ::testing::StartsWith("getAppUser error: access token or openid is empty, msg: "));
  EXPECT_THAT(err2.Text(), ::testing::HasSubstr("40029"));
  EXPECT_THAT(canary_.Leaks("", err2), IsEmpty());
}

TEST_F(WechatTest, ReloginAndTrustedOpenID) {
  struct Case {
    std::map<std::string, std::string> q;
    std::string user;
    bool verified;
  } cases[] = {
      {{{"wechat_id", "wxapp"}, {"openid", "wxABC"}}, "wxABC", false},
      {{{"wechat_id", "wxapp"}, {"openid", "oXYZ"}}, "wx" + ::utils::Md5Sum("oXYZ"), false},
      // With a code too, the open ID is trusted but always hashed, and nothing is verified.
      {{{"wechat_id", "wxapp"}, {"openid", "wxABC"}, {"code", "any"}}, "wx" + ::utils::Md5Sum("wxABC"), false},
  };
  for (auto& c : cases) {
    auto p = MakeParams(c.q);
    size_t before = CS().Count("/sns/oauth2/access_token");
    auto [r, err] = Verify(w_, p);
    ASSERT_FALSE(err) << err.Text();
    EXPECT_EQ(r->UserName, c.user);
    EXPECT_EQ(p.Get("wechat_code_verified"), "");
    EXPECT_EQ(CS().Count("/sns/oauth2/access_token"), before);
  }
  // A pure re-login sets nothing else: the pipeline picks the user-from code.
  auto p = MakeParams({{"wechat_id", "wxapp"}, {"openid", "oXYZ"}});
  auto [r, err] = Verify(w_, p);
  EXPECT_EQ(r->UserFrom, 0);
  EXPECT_EQ(r->Sex, 0);
  EXPECT_EQ(p.Get("wechat_login_from"), "");
}

TEST_F(WechatTest, RequiredParametersAndUpgradeHandOff) {
  auto [r1, e1] = Verify(w_, *std::make_unique<thirdparty::Params>(MakeParams({{"code", "c"}})));
  EXPECT_EQ(e1.Text(), "param(wechat_id) is required");
  auto p2 = MakeParams({{"wechat_id", "wxapp"}});
  EXPECT_EQ(Verify(w_, p2).second.Text(), "param(openid) or param(code) is required");

  struct Case {
    std::string type, from, want;
  } cases[] = {{"ysdk", "qq", "qq"}, {"ysdk", "wechat", "ysdk"}, {"guest", "", "guest"}};
  for (auto& c : cases) {
    auto p = MakeParams({{"wechat_id", "wxapp"}, {"openid", "o1"}, {"accountUpgrade", " 1 "},
                         {"type", c.type}, {"from", c.from}, {"username", "old-acct"}});
    ASSERT_FALSE(Verify(w_, p).second);
    EXPECT_EQ(p.Get("original_username"), "old-acct");
    EXPECT_EQ(p.Get("original_userfrom"), c.want);
  }
}

TEST_F(WechatTest, MiniGameNormalLoginOpensPlayerData) {
  std::string sessionKey;
  auto q = MiniLogin("wxapp",
                     R"({"openId":"o-mini","unionId":"u-mini","nickName":"Mini","avatarUrl":"http://a","gender":2,"watermark":{"appid":"wxapp"}})",
                     &sessionKey);
  auto p = MakeParams(q, {"h", "index", "SmallLogin"});
  auto [r, err] = Verify(w_, p);
  ASSERT_FALSE(err) << err.Text();
  EXPECT_EQ(r->OpenID, "o-mini");
  EXPECT_EQ(r->NickName, "Mini");
  EXPECT_EQ(r->AvatarURL, "http://a");
  EXPECT_EQ(r->Sex, 1);
  EXPECT_EQ(p.Get("wechat_login_from"), "2");
  EXPECT_EQ(p.Get("wechat_login_type"), "2");
  EXPECT_EQ(p.Get("udid"), "o-mini");
  EXPECT_EQ(p.Get("wechat_code_verified"), "yes");
  EXPECT_EQ(p.Get("wechat_access_token"), "");
  ASSERT_TRUE(r->AfterLogin);
  r->AfterLogin(4242);
  std::map<std::string, std::string> h;
  for (int i = 0; i < 200 && h.size() < 2; ++i) {
    h = Hash("user_4242");
    if (h.size() < 2) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_EQ(h["min_session_key"], sessionKey);
  EXPECT_EQ(h["o-mini_msk"], sessionKey);
  EXPECT_THAT(canary_.FindInLog(), IsEmpty());
}

TEST_F(WechatTest, MiniGamePathsPickRecordAndType) {
  struct Case {
    int64_t brand;
    uint32_t channel;
    std::vector<std::string> uri;
    std::string app;           // the WeChat app whose secret the record carries
    std::string from, type;    // wechat_login_from, wechat_login_type
  } cases[] = {
      {1, 2, {"h", "index", "smallloginbase"}, "wxapp", "2", "1"},
      {1, 2, {"h", "index", "smallloginbase", "x", "cfg.json"}, "wxjs", "2", "1"},
      {1, 2, {"h", "index", "smallloginbase", "x", "y", "z", "cfg.json"}, "wxjs", "2", "1"},
      {3, 800, {"h", "index", "smallloginbase"}, "wxh5", "2", "1"},
      {3, 5, {"h", "index", "smallloginbase"}, "wxh5", "2", "1"},
      {1, 2, {"h", "index"}, "wxapp", "1", "1"},
      {1, 2, {"h"}, "wxapp", "1", "1"},
  };
  for (auto& c : cases) {
    SetBrand(c.brand);
    std::map<std::string, std::string> q;
    if (c.from == "2") {
      TencentSim::MiniCode m = Sim().AddMiniCode(c.app, {.openid = "o-b", .unionid = "u-b"});
      q = {{"wechat_id", c.app}, {"code", m.code}};
    } else {
      q = {{"wechat_id", c.app}, {"code", Sim().AddAppCode(c.app, {.openid = "o-b"})}};
    }
    auto p = MakeParams(q, c.uri, 1, c.channel);
    auto [r, err] = Verify(w_, p);
    ASSERT_FALSE(err) << err.Text() << " brand " << c.brand << " uri size " << c.uri.size();
    EXPECT_EQ(p.Get("wechat_login_from"), c.from);
    EXPECT_EQ(p.Get("wechat_login_type"), c.type);
    EXPECT_EQ(r->NickName, "");
  }
  // Brand 3, channel 900, mini-game path: an app login against the H5 record.
  SetBrand(3);
  auto p = MakeParams({{"wechat_id", "wxh5"}, {"code", Sim().AddAppCode("wxh5", {.openid = "o-9"})}},
                      {"h", "index", "smalllogin"}, 1, 900);
  auto [r, err] = Verify(w_, p);
  ASSERT_FALSE(err) << err.Text();
  EXPECT_EQ(p.Get("wechat_login_from"), "1");
  EXPECT_EQ(p.Get("wechat_login_type"), "2");
  SetBrand(1);
}

TEST_F(WechatTest, RegionFromSeventhSegment) {
  TencentSim::MiniCode m = Sim().AddMiniCode("wxapp", {.openid = "o-r", .unionid = "u"});
  auto p = MakeParams({{"wechat_id", "wxapp"}, {"code", m.code}},
                      {"h", "index", "smallloginbase", "a", "b", "c", "guangdong?x=1"});
  ASSERT_FALSE(Verify(w_, p).second);
  EXPECT_EQ(p.Get("region"), "guangdong");
  TencentSim::MiniCode m2 = Sim().AddMiniCode("wxapp", {.openid = "o-r", .unionid = "u"});
  auto kept = MakeParams({{"wechat_id", "wxapp"}, {"code", m2.code}, {"region", "sent"}},
                         {"h", "index", "smallloginbase", "a", "b", "c", "guangdong?x=1"});
  ASSERT_FALSE(Verify(w_, kept).second);
  EXPECT_EQ(kept.Get("region"), "sent");
}

TEST_F(WechatTest, MiniGameRefusals) {
  // Not whole blocks after decoding: a caught fault, then the open-ID read fails.
  TencentSim::MiniCode m = Sim().AddMiniCode("wxapp", {.openid = "o"});
  auto p = MakeParams({{"wechat_id", "wxapp"}, {"code", m.code}, {"encryptedData", "YWJj"}, {"iv", "AAAAAAAAAAAAAAAAAAAAAA=="}},
                      {"h", "index", "smalllogin"});
  auto [r, err] = Verify(w_, p);
  EXPECT_FALSE(r);
  EXPECT_THAT(err.Text(), ::testing::StartsWith("getMinGameUser error: parse openid failed, data: , error: "));

  struct Case {
    std::string plain;
    std::string want;
  } cases[] = {
      {R"({"openId":"o","nickName":"n","avatarUrl":"a"})", "getMinGameUser error: parse unionid failed"},
      {R"({"openId":"o","unionId":"u","avatarUrl":"a"})", "getMinGameUser error: parse nickname failed"},
      {R"({"openId":"o","unionId":"u","nickName":"n","avatarUrl":"a","watermark":{"appid":"other"}})",
       "getMinGameUser error: watermark of another app"},
  };
  for (auto& c : cases) {
    auto q = MiniLogin("wxapp", c.plain);
    auto pc = MakeParams(q, {"h", "index", "smalllogin"});
    auto [rc, ec] = Verify(w_, pc);
    EXPECT_FALSE(rc);
    EXPECT_THAT(ec.Text(), ::testing::StartsWith(c.want));
    EXPECT_THAT(canary_.Leaks("", ec), IsEmpty());
  }

  // WeChat's own refusal: the code and the quoted message, never the secret.
  auto bad = MakeParams({{"wechat_id", "wxapp"}, {"code", "unknown-code"}}, {"h", "index", "smallloginbase"});
  auto [rb, eb] = Verify(w_, bad);
  EXPECT_EQ(eb.Text(), "getMinGameUser error: jscode2session failed, code: 40029, msg: \"invalid code\"");
  auto noData = MakeParams({{"wechat_id", "wxapp"}, {"code", "c2"}}, {"h", "index", "smalllogin"});
  CS().Set("/sns/jscode2session", testkit::ChannelReply::JSON(R"({"openid":"o","session_key":"a2V5"})"));
  EXPECT_EQ(Verify(w_, noData).second.Text(), "getMinGameUser error: param(encryptedData) or param(iv) is required");
  // A session key of a wrong size.
  auto q = MiniLogin("wxapp", R"({"openId":"o"})");
  auto wrongKey = MakeParams(q, {"h", "index", "smalllogin"});
  EXPECT_THAT(Verify(w_, wrongKey).second.Text(), ::testing::StartsWith("getMinGameUser error: wxAESDecode error: "));
  // Restore the simulator.
  Sim().Install();
}

TEST_F(WechatTest, TransportFailuresAndLimiter) {
  auto p = MakeParams({{"wechat_id", "wxapp"}, {"code", "c"}});
  // An unknown application record.
  auto other = MakeParams({{"wechat_id", "wxapp"}, {"code", "c"}}, {"login"}, 9, 9);
  EXPECT_THAT(Verify(w_, other).second.Text(), ::testing::StartsWith("getAppInfo error: "));

  // The limiter "wechat" full: refused at once, no call made.
  rate::Limiter& lim = rate::Limit("wechat");
  int taken = 0;
  while (lim.Increment()) ++taken;
  size_t before = CS().Count("/sns/oauth2/access_token");
  EXPECT_EQ(Verify(w_, p).second.Text(), "getAppUser error: concurrent limited wechat app");
  auto mini = MakeParams({{"wechat_id", "wxapp"}, {"code", "c"}}, {"h", "index", "smalllogin"});
  EXPECT_EQ(Verify(w_, mini).second.Text(), "getMinGameUser error: concurrent limited wechat mini");
  EXPECT_EQ(CS().Count("/sns/oauth2/access_token"), before);
  for (int i = 0; i < taken; ++i) lim.Decrement();
  const int64_t inUse = lim.InUse();

  // A channel server that drops the connection: the URL without its query in the error.
  CS().Set("/sns/oauth2/access_token", {.drop = true});
  auto [r, err] = Verify(w_, p);
  EXPECT_THAT(err.Text(), ::testing::StartsWith("getAppUser error: get WxOAuth2Info failed, url: https://127.0.0.1:"));
  EXPECT_THAT(err.Text(), ::testing::Not(::testing::HasSubstr("?")));
  CS().Set("/sns/oauth2/access_token", testkit::ChannelReply::JSON("<html>"));
  EXPECT_THAT(Verify(w_, p).second.Text(), ::testing::StartsWith("getAppUser error: unmarshal WxOAuth2Info error: "));
  // The slot is given back on every way out.
  EXPECT_EQ(lim.InUse(), inUse);
  EXPECT_THAT(canary_.FindInLog(), IsEmpty());
  Sim().Install();
}

}  // namespace
}  // namespace brisend::tp::wechat
