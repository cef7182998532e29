// The three Huawei signed-player verifiers against the fake channel server, whose simulator
// checks the RSA signature of every request on its own.
#include "internal/thirdparty/huaweih5/huaweih5.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "configs/configs.h"
#include "internal/pkg/chansign/test_key.h"
#include "internal/thirdparty/huaweijos/huaweijos.h"
#include "internal/thirdparty/huaweiquickgame/huaweiquickgame.h"
#include "testkit/channelserver/canary.h"
#include "testkit/channelserver/huaweih5_sim.h"
#include "testkit/channelserver/verify_run.h"

namespace brisend::tp::huaweih5 {
namespace {

using ::testing::HasSubstr;
using ::testing::IsEmpty;
using testkit::ParamList;

constexpr char kMethod[] = "external.hms.gs.checkPlayerSign";

class HuaweiTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { testkit::ChannelServer::TrustTestCA(); }
  void SetUp() override { ASSERT_FALSE(configs::InitThirdPartyText("userfrom:\n  huawei: 5\n")); }

  // A section with one game under each key given (numbers, or "appid-channelid" texts).
  std::string Section(const std::vector<std::string>& keys, const std::string& cpId = "cp 1") {
    std::string s = "api_url: " + cs.HttpsURL("/check") + "\nmethod_check_player_sign: " + kMethod +
                    "\napps:\n";
    for (const auto& k : keys) {
      s += "  " + k + ":\n    app_id: \"10086\"\n    cp_id: \"" + cpId +
           "\"\n    pub_key: " + chansign::testkey::kPub +
           "\n    pri_key: " + chansign::testkey::kPri + "\n";
    }
    return s;
  }
  void Simulate(int rtnCode = 0, bool omit = false) {
    cs.SetHandler("/check",
                  testkit::sim::MakeHuaweiPlayer(
                      {"10086", "cp 1", kMethod, chansign::testkey::kPub, rtnCode, omit}));
  }
  static ParamList Login() {
    return {{"playerId", "p 1+/=&\xe4\xb8\xad"},
            {"ts", "1700000000"},
            {"playerLevel", "10"},
            {"playerSSign", "ssign+/= &x"},
            {"displayName", "\xe5\x8d\x8e\xe4\xb8\xba\xe7\x8e\xa9"},
            {"imageUri", "http://a/i.png"},
            {"type", "huaweih5"},
            {"sign", "client"},
            {"cpId", "client"}};
  }

  testkit::ChannelServer cs;
};

TEST_F(HuaweiTest, SignedLoginsPerChannel) {
  struct Case {
    std::shared_ptr<SignedPlayer> v;
    std::string appKey;
    std::string user, openID, nick, avatar;
    bool form;
  };
  const std::string pid = "p 1+/=&\xe4\xb8\xad";
  const Case cases[] = {
      {std::make_shared<HuaweiH5>(), "1001", "hw" + pid, "", "\xe5\x8d\x8e\xe4\xb8\xba\xe7\x8e\xa9",
       "", false},
      {std::make_shared<huaweijos::HuaweiJos>(), "1001-7", "hw" + pid, pid,
       "\xe5\x8d\x8e\xe4\xb8\xba\xe7\x8e\xa9", "", true},
      // 9-byte name: the quick-game cut keeps whole characters (6 bytes).
      {std::make_shared<huaweiquickgame::HuaweiQuickGame>(), "1001", "hwqg" + pid, pid,
       "\xe5\x8d\x8e\xe4\xb8\xba", "http://a/i.png", true},
  };
  Simulate();
  for (const auto& c : cases) {
    cs.ClearLog();
    ASSERT_FALSE(c.v->Config(Section({c.appKey})));
    auto p = testkit::LoginParams(1001, 7, Login());
    auto [r, err] = testkit::RunVerify(*c.v, p);
    ASSERT_FALSE(err) << err.Text();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->UserName, c.user);
    EXPECT_EQ(r->OpenID, c.openID);
    EXPECT_EQ(r->NickName, c.nick);
    EXPECT_EQ(r->AvatarURL, c.avatar);
    EXPECT_EQ(r->Sex, 1);
    EXPECT_EQ(r->UserFrom, 5);
    ASSERT_EQ(cs.Count("/check"), 1u);
    const auto req = cs.Requests("/check")[0];
    EXPECT_EQ(req.HasHeader("Content-Type"), c.form);
    // Left out of the signed body: type, displayName, sign; client cpId replaced.
    EXPECT_EQ(req.Form("cpId"), "cp+1");  // spaces go as "+" before escaping
    EXPECT_FALSE(req.form.count("type") || req.form.count("displayName") || req.form.count("sign"));
    EXPECT_EQ(req.form.count("imageUri"), 1u);
  }
}

TEST_F(HuaweiTest, RefusalTable) {
  struct Case {
    std::string name;
    std::function<void()> script;
    std::function<void(ParamList&)> edit;
    std::string want;  // the error text begins with it
  };
  const Case cases[] = {
      {"missing ts", [&] { Simulate(); }, [](ParamList& l) { l[1].second = ""; },
       "param(ts) is required"},
      {"missing sign", [&] { Simulate(); }, [](ParamList& l) { l[3].second = ""; },
       "param(playerSSign) is required"},
      {"channel refuses", [&] { Simulate(-1); }, [](ParamList&) {}, "verify huaweih5 result: -1"},
      {"no result field", [&] { Simulate(0, true); }, [](ParamList&) {},
       "verify huaweih5 result: no rtnCode"},
      {"not json", [&] { cs.Set("/check", {.body = "<html>"}); }, [](ParamList&) {},
       "unmarshal error: "},
      {"status 500", [&] { cs.Set("/check", {.status = 500, .body = "{}"}); }, [](ParamList&) {},
       "post failed, url: https://127.0.0.1:"},
      {"connection dropped", [&] { cs.Set("/check", {.drop = true}); }, [](ParamList&) {},
       "post failed, url: "},
  };
  HuaweiH5 v;
  ASSERT_FALSE(v.Config(Section({"1001"})));
  for (const auto& c : cases) {
    c.script();
    ParamList l = Login();
    c.edit(l);
    auto p = testkit::LoginParams(1001, 7, l);
    auto [r, err] = testkit::RunVerify(v, p);
    EXPECT_FALSE(r) << c.name;
    ASSERT_TRUE(err) << c.name;
    EXPECT_EQ(err.Text().rfind(c.want, 0), 0u) << c.name << ": " << err.Text();
  }
  // "v" and "encode" stay out of the signing string and the body alike.
  Simulate();
  ParamList l = Login();
  l.push_back({"v", "x"});
  l.push_back({"encode", "y"});
  auto p = testkit::LoginParams(1001, 7, l);
  EXPECT_FALSE(testkit::RunVerify(v, p).second);
  EXPECT_FALSE(cs.Requests("/check").back().form.count("v"));

  auto status = testkit::LoginParams(1001, 7, Login());
  cs.Set("/check", {.status = 500, .body = "{}"});
  EXPECT_THAT(testkit::RunVerify(v, status).second.Text(), HasSubstr("500 Internal Server Error"));
}

TEST_F(HuaweiTest, GameLookup) {
  Simulate();
  HuaweiH5 h5;
  ASSERT_FALSE(h5.Config(Section({"1001"})));
  auto p = testkit::LoginParams(1002, 7, Login());
  EXPECT_EQ(testkit::RunVerify(h5, p).second.Text(), "get huaweih5 appinfo failed, appid: 1002");
  huaweiquickgame::HuaweiQuickGame qg;
  ASSERT_FALSE(qg.Config(Section({"1001"})));
  EXPECT_EQ(testkit::RunVerify(qg, p).second.Text(), "get hwquickgame appinfo failed, appid: 1002");

  // hwjos prefers "appid-channelid" over "appid": the pair's entry has the right cp ID.
  huaweijos::HuaweiJos jos;
  std::string both = Section({"1001-7"}) + Section({"1001"}, "wrong").substr(Section({}).size());
  ASSERT_FALSE(jos.Config(both));
  auto j = testkit::LoginParams(1001, 7, Login());
  EXPECT_FALSE(testkit::RunVerify(jos, j).second);
  auto onlyApp = testkit::LoginParams(1001, 8, Login());
  EXPECT_EQ(testkit::RunVerify(jos, onlyApp).second.Text(),
            "verify hwjos failed, params: appId=***&cpId=***&imageUri=***&method=***&playerId=***&"
            "playerLevel=***&playerSSign=***&ts=***&cpSign=***, result: "
            "{\"rtnCode\":-1,\"errMsg\":\"sign error\"}");
  auto none = testkit::LoginParams(1002, 8, Login());
  EXPECT_EQ(testkit::RunVerify(jos, none).second.Text(),
            "get hwjos appinfo failed, appid: 1002, channelid: 8");

  // Numeric channels refuse text keys; an unusable key fails every login of its game only.
  EXPECT_TRUE(h5.Config(Section({"abc"})));
  HuaweiH5 badKey;
  ASSERT_FALSE(badKey.Config("apps:\n  1001:\n    pub_key: AAAA\n    pri_key: AAAA\n"));
  auto b = testkit::LoginParams(1001, 7, Login());
  EXPECT_EQ(testkit::RunVerify(badKey, b).second.Text().rfind("sign err: ", 0), 0u);
}

TEST_F(HuaweiTest, OpenIDShortcut) {
  for (std::shared_ptr<SignedPlayer> v :
       {std::shared_ptr<SignedPlayer>(std::make_shared<huaweijos::HuaweiJos>()),
        std::shared_ptr<SignedPlayer>(std::make_shared<huaweiquickgame::HuaweiQuickGame>())}) {
    auto p = testkit::LoginParams(1001, 7, {{"openid", "oid"}, {"playerId", "42"}});
    auto [r, err] = testkit::RunVerify(*v, p);
    ASSERT_FALSE(err) << err.Text();
    EXPECT_EQ(r->UserName, "hw42");
    EXPECT_EQ(r->OpenID, "oid");
    EXPECT_EQ(r->NickName, "hw42");
    EXPECT_EQ(r->UserFrom, 5);
    auto noPlayer = testkit::LoginParams(1001, 7, {{"openid", "oid"}});
    EXPECT_EQ(testkit::RunVerify(*v, noPlayer).second.Text(), "param(playerId) is required");
  }
  // huaweih5 has no shortcut: it needs all four parameters.
  HuaweiH5 h5;
  auto p = testkit::LoginParams(1001, 7, {{"openid", "oid"}, {"playerId", "42"}});
  EXPECT_EQ(testkit::RunVerify(h5, p).second.Text(), "param(ts) is required");
  EXPECT_EQ(cs.Count("/check"), 0u);
}

TEST_F(HuaweiTest, CredentialsStayOutOfErrorsAndLogs) {
  testkit::SecretCanary canary;
  canary.Watch(chansign::testkey::kPri, "pri_key");
  const std::string ssign = canary.Make("playerSSign");
  HuaweiH5 v;
  ASSERT_FALSE(v.Config(Section({"1001"})));
  for (int code : {-1, 0}) {
    if (code)
      Simulate(code);
    else
      cs.Set("/check", {.status = 502});
    ParamList l = Login();
    l[3].second = ssign;
    auto p = testkit::LoginParams(1001, 7, l);
    auto [r, err] = testkit::RunVerify(v, p);
    ASSERT_TRUE(err);
    EXPECT_THAT(canary.Leaks("", err), IsEmpty()) << err.Text();
  }
}

}  // namespace
}  // namespace brisend::tp::huaweih5
