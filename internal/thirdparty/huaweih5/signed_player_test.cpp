// The Huawei signed-player check: signing map, body and signature against values computed
// with Python and the OpenSSL command line, the answer rule and the accounts.
#include "internal/thirdparty/huaweih5/signed_player.h"

#include <gtest/gtest.h>

#include "internal/pkg/chansign/test_key.h"

namespace brisend::tp::huaweih5 {
namespace {

thirdparty::Params LoginParams() {
  thirdparty::Params p;
  const std::pair<const char*, const char*> kv[] = {
      {"playerId", "p 1+/=&\xe4\xb8\xad"},
      {"ts", "1700000000"},
      {"playerLevel", "10"},
      {"playerSSign", "s+/="},
      {"type", "huaweih5"},
      {"displayName", "n"},
      {"sign", "x"},
      {"v", "1"},
      {"encode", "e"},
      {"method", "client"},
      {"cpId", "clientcp"},
      {"appId", "clientapp"},
      {"rawdata", "r"},
      {"udid", "u"},
      {"empty", ""},
  };
  for (auto [k, v] : kv) p.Set(k, v);
  p.RawParams["novalue"];  // a name without any value
  return p;
}

EntityApp App() {
  return EntityApp{"10086", "cp 1", chansign::testkey::kPub, chansign::testkey::kPri};
}

TEST(HuaweiSignedPlayer, BodyPerVariant) {
  const std::pair<Variant, const char*> cases[] = {
      {kH5,
       "appId=10086&cpId=cp%2B1&method=external.hms.gs.checkPlayerSign&playerId=p%2B1%2B%2F%3D%26%"
       "E4%B8%AD"
       "&playerLevel=10&playerSSign=s%2B%2F%3D&rawdata=r&ts=1700000000&udid=u&cpSign="
       "XJ2ywpCNgQUsQQ1yPGHJaYLxEUpg9B2c5SYZ3e9crp1Ick5o4jIQGfzOy0sJ4TJyE%2BVfq%"
       "2FnTrMVWywULOPmpe82weTfy5aVFqSlE"
       "4PxriAFfHI7N4Wz%2BoIpJzNkEe8i%2FuYvCBuB8VRObbGjTnLFlOubXRD8xqE7km%2B5PFwnG2UE%3D"},
      {kJos,
       "appId=10086&cpId=cp%2B1&method=external.hms.gs.checkPlayerSign&playerId=p%2B1%2B%2F%3D%26%"
       "E4%B8%AD"
       "&playerLevel=10&playerSSign=s%2B%2F%3D&ts=1700000000&cpSign="
       "TTIZkENOgWZQBcoltHLmqa%2BrqVIn06iMZB02lMHYrPpWmI%2B29uL32CLwGFrXkOC9UN2fRkKmWSQr%2FY0AjqJ%"
       "2Fulhei3ZqDYp"
       "7FT0x%2FgdILULGe3S0adgipOn88oIsWsnKNAL1x9%2BrE%2FY6n724nrByZS9F%2FW4BxFO6jXRc7bmbnkw%3D"},
  };
  for (const auto& [v, want] : cases) {
    const SignMap m = SigningMap(LoginParams(), App(), "external.hms.gs.checkPlayerSign", v);
    EXPECT_EQ(m.at("method"), "external.hms.gs.checkPlayerSign");
    EXPECT_EQ(m.count("novalue"), 0u);
    auto body = RequestBody(m, App());
    ASSERT_TRUE(body.ok()) << body.error().Text();
    EXPECT_EQ(*body, want) << v.key;
  }
  // hwquickgame signs like hwjos.
  EXPECT_EQ(SigningMap(LoginParams(), App(), "m", kQuickGame),
            SigningMap(LoginParams(), App(), "m", kJos));
}

TEST(HuaweiSignedPlayer, BadKeyFailsWithSignErr) {
  EntityApp bad = App();
  bad.PubKey = "bm90IGEga2V5";
  auto body = RequestBody(SigningMap(LoginParams(), bad, "m", kH5), bad);
  ASSERT_FALSE(body.ok());
  EXPECT_EQ(body.error().Text().rfind("sign err: ", 0), 0u);
}

TEST(HuaweiSignedPlayer, LoggedBodyLeavesCredentialsOut) {
  const std::string logged = BodyForLog("appId=1&playerSSign=secret&ts=2&cpSign=sig");
  EXPECT_EQ(logged, "appId=***&playerSSign=***&ts=***&cpSign=***");
}

TEST(HuaweiSignedPlayer, AnswerRule) {
  struct Case {
    const char* body;
    bool parses;
    bool passes;
  };
  const Case cases[] = {
      {R"({"rtnCode":0})", true, true},     {R"({"RTNCODE":0,"x":"y"})", true, true},
      {R"({"rtnCode":-1})", true, false},   {R"({})", true, false},  // no result field: refused
      {R"({"rtnCode":"0"})", false, false}, {"<html>", false, false},
      {R"({"rtnCode":0.5})", false, false},
  };
  for (const auto& c : cases) {
    auto r = ParseAnswer(c.body);
    ASSERT_EQ(r.ok(), c.parses) << c.body;
    if (!r.ok()) {
      EXPECT_EQ(r.error().Text().rfind("unmarshal error: ", 0), 0u);
      continue;
    }
    EXPECT_EQ(!JudgeAnswer(*r, kJos, "a=1", c.body), c.passes) << c.body;
  }
  CheckPlayerSignResult bad{-1};
  EXPECT_EQ(JudgeAnswer(bad, kH5, "a=1", "{}").Text(), "verify huaweih5 result: -1");
  EXPECT_EQ(JudgeAnswer(bad, kJos, "a=1&playerSSign=s", R"({"rtnCode":-1})").Text(),
            R"(verify hwjos failed, params: a=***&playerSSign=***, result: {"rtnCode":-1})");
  EXPECT_EQ(JudgeAnswer(bad, kQuickGame, "a=1", "{}").Text(),
            "verify hwquickgame failed, params: a=***, result: {}");
}

TEST(HuaweiSignedPlayer, RequiredInOrder) {
  const std::pair<const char*, const char*> cases[] = {
      {"playerId", "param(playerId) is required"},
      {"ts", "param(ts) is required"},
      {"playerLevel", "param(playerLevel) is required"},
      {"playerSSign", "param(playerSSign) is required"},
  };
  for (auto [name, want] : cases) {
    thirdparty::Params p = LoginParams();
    p.Set(name, "");
    EXPECT_EQ(CheckRequired(p).Text(), want);
  }
  EXPECT_FALSE(CheckRequired(LoginParams()));
}

TEST(HuaweiSignedPlayer, Accounts) {
  thirdparty::Params p;
  p.Set("playerId", "42");
  p.Set("openid", "oid");
  p.Set("imageUri", "http://a/b.png");
  auto s = ShortcutResult(p, 7);
  EXPECT_EQ(s.UserName, "hw42");
  EXPECT_EQ(s.OpenID, "oid");
  EXPECT_EQ(s.NickName, "hw42");
  EXPECT_EQ(s.Sex, 1);
  EXPECT_EQ(s.UserFrom, 7);

  auto h5 = CheckedResult(p, kH5, 7);
  EXPECT_EQ(h5.UserName, "hw42");
  EXPECT_EQ(h5.OpenID, "");
  EXPECT_EQ(h5.AvatarURL, "");
  auto jos = CheckedResult(p, kJos, 7);
  EXPECT_EQ(jos.OpenID, "42");
  auto qg = CheckedResult(p, kQuickGame, 7);
  EXPECT_EQ(qg.UserName, "hwqg42");
  EXPECT_EQ(qg.NickName, "hwqg42");
  EXPECT_EQ(qg.AvatarURL, "http://a/b.png");

  // The quick-game nickname keeps 8 bytes, cut where no character is split.
  const std::pair<const char*, const char*> names[] = {
      {"abcdefghij", "abcdefgh"},
      {"abcdefgh", "abcdefgh"},
      {"ab", "ab"},
      {"\xe4\xb8\xad\xe4\xb8\xad\xe4\xb8\xad", "\xe4\xb8\xad\xe4\xb8\xad"},
  };
  for (auto [in, want] : names) {
    p.Set("displayName", in);
    EXPECT_EQ(CheckedResult(p, kQuickGame, 0).NickName, want);
    EXPECT_EQ(CheckedResult(p, kJos, 0).NickName, in);
  }
}

}  // namespace
}  // namespace brisend::tp::huaweih5
