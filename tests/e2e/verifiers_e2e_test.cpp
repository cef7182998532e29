// One channel login per verifier through the built brisend: message 22 reaches the verifier
// of the channel key, which asks the local platform's fake channel server (its simulators, or
// scripted answers), and the user server's answer comes back in message 23.
#include <gtest/gtest.h>

#include <map>
#include <string>

#include "libs/utils/digest.h"
#include "testkit/channelserver/aliphone_sim.h"
#include "testkit/channelserver/gamecenter_sim.h"
#include "testkit/channelserver/oppo_sim.h"
#include "testkit/channelserver/qp_sim.h"
#include "testkit/channelserver/rsa_key.h"
#include "testkit/channelserver/samsang_sim.h"
#include "testkit/channelserver/sim_digest.h"
#include "testkit/channelserver/tencent_sim.h"
#include "testkit/channelserver/ximi_sim.h"
#include "testkit/platform/channel/channel_answers.h"
#include "tests/e2e/channel_client.h"
#include "tests/e2e/harness.h"

namespace {

using namespace std::chrono_literals;
using testkit::ChannelReply;

#define DUMP(run) "stdout:\n" << (run).proc->Output() << "\nstderr:\n" << (run).proc->Error()

// A first URI segment whose channel key is the parameter "type".
constexpr const char* kTypeSegment = "tpboi85cw";

std::string Query(const std::map<std::string, std::string>& q) {
  std::string out;
  for (const auto& [k, v] : q) {
    if (!out.empty()) out += '&';
    out += testkit::sim::PercentEncode(k, true) + "=" + testkit::sim::PercentEncode(v, true);
  }
  return out;
}

TEST(E2EVerifiers, OneLoginPerChannel) {
  e2e::Instance run;
  auto& cs = run.platform->Channels();
  auto http = [&](const std::string& p) { return cs.HttpURL(p); };

  // Channel servers: simulators where they exist, scripted answers for the others.
  testkit::TencentSim& tencent = run.platform->Tencent();  // the platform's "wechat" section
  tencent.AddWechatApp("wxapp", "");  // the platform's application record has no app secret
  tencent.AddQQApp("qqapp", "qq-secret-e2e");
  tencent.AddH5Token("h5-token-e2e", {{"username", "h5acct"}, {"openid", "h5open"}, {"nickname", "H"}});
  testkit::sim::QPService ddSim(cs, testkit::sim::QPService::Kind::Dd, "/index.php", "ddkey", "dd-secret");
  ddSim.AddPlayer("dd-open", {.token = "dd-token", .nick = "D"});
  testkit::sim::QPService h5Sim(cs, testkit::sim::QPService::Kind::H5, "/h5api", "h5app", "h5-secret");
  h5Sim.AddPlayer("h5-open", {.token = "h5-token"});
  testkit::sim::GameCenter kayou(cs, testkit::sim::GameCenter::Kind::Kayou, "/kayou", "ky-app");
  kayou.AddPlayer("fid1", {.nick = "K"});
  testkit::sim::GameCenter laiyouxi(cs, testkit::sim::GameCenter::Kind::Laiyouxi, "/laiyouxi", "ly-app", "ly-secret");
  laiyouxi.AddPlayer("uid1", {.token = "ly-token"});
  testkit::sim::GameCenter letu(cs, testkit::sim::GameCenter::Kind::Letu, "/letu", "200002");
  letu.AddPlayer("letu-open", {.token = "letu-token"});
  testkit::sim::OppoService oppo(cs, "/oppo", "okey", "oppo-secret");
  oppo.AddSession("ssoid1", "oppo-token", "O");
  testkit::sim::OppoMiniService oppomini(cs, "/oppomini", "com.game", "omkey", "om-secret");
  oppomini.AddToken("om-token", {{"userId", "om-user"}, {"userName", "omname"}, {"sex", "1"}});
  testkit::sim::PhoneNumberService phone(cs, "/", "ak-id", "ak-secret");
  phone.AddToken("carrier-token", "13800138000");
  auto rsa = std::make_shared<testkit::sim::RsaKey>();
  testkit::sim::SamsangService samsang(cs, "/samsang");
  samsang.AddApp(1, "sam-app", rsa);
  samsang.AddToken("sam-token", 4242, "S");
  testkit::sim::XimiService ximi(cs, "/ximi/old", "/ximi/new", rsa);
  const std::string ximiSign = ximi.IssueSign(5, 1001, "ximi-token");
  ximi.SetUser(1001, {{"Retcode", 0}, {"Uid", 1001}, {"NickName", "X"}, {"Gender", 1}});
  cs.Set("/kuaishou", ChannelReply::JSON(R"({"result":1,"user_name":"KS","user_gender":"M"})"));
  cs.Set("/360", ChannelReply::JSON(R"({"name":"n360","nick":""})"));
  cs.Set("/lh", ChannelReply::JSON(R"({"code":0,"data":"lh-open"})"));
  cs.Set("/liantong/verify", ChannelReply::JSON(R"({"code":"true","data":{"uid":"lt1"}})"));
  cs.Set("/liantong/role", ChannelReply::JSON(R"({"code":0})"));
  cs.Set("/moston/token", ChannelReply::JSON(R"({"code":200,"data":{"access_token":"mt","open_id":"mo"}})"));
  cs.Set("/moston/info", ChannelReply::JSON(R"({"code":200,"data":{"open_id":"mw-open","gender":0}})"));
  cs.Set("/meituan", ChannelReply::JSON(R"({"code":0,"data":{"mgcIds":[255],"accessToken":"mt-token"}})"));

  const std::string keyHex(64, 'a');
  run.platform->Config().thirdPartyExtra =
      "qq:\n  code2session_url: \"" + tencent.QQCode2SessionTemplate() + "\"\n  apps:\n    1: {id: qqapp, secret: qq-secret-e2e}\n" +
      "wechath5:\n  userinfo_url: \"" + tencent.H5UserInfoURL() + "\"\n" +
      "dd: {userinfo_url: \"" + http("/index.php") + "\", key: ddkey, secret: dd-secret}\n" +
      "h5: {url: \"" + http("") + "\", path: /h5api, app_id: h5app, secret: h5-secret}\n" +
      "kayou:\n  appinfos:\n    debug: {pro_url: \"" + http("/kayou") + "\", appid: ky-app}\n" +
      "laiyouxi:\n  debug: {pro_url: \"" + http("/laiyouxi") + "\", app_id: ly-app, secret: ly-secret}\n" +
      "letu: {userinfo_url: \"" + http("/letu") + "\"}\n" +
      "kuaishoumul:\n  user_info_url: \"" + http("/kuaishou") + "\"\n  apps:\n    1-1: {appid: ks}\n" +
      "login360: {verify_login_url: \"" + http("/360?access_token=%s") + "\"}\n" +
      "oppo:\n  user_info_url: \"" + http("/oppo") + "\"\n  pub_key: pk\n  apps:\n    1: {id: x, key: okey, secret: oppo-secret}\n" +
      "oppomini:\n  userinfo_url: \"" + http("/oppomini") + "\"\n  apps:\n    1: {pkg_name: com.game, key: omkey, secret: om-secret}\n" +
      "lh:\n  lh: {userinfo_url: \"" + http("/lh") + "\", key: k, secret: s}\n" +
      "liantongh5: {app_id: lt, login_key: lk, verify_user_url: \"" + http("/liantong/verify?v=1") +
      "\", role_callback_url: \"" + http("/liantong/role") + "\"}\n" +
      "moston: {access_token_url: \"" + http("/moston/token?k=%s&s=%s&c=%s") + "\", userinfo_url: \"" +
      http("/moston/info?t=%s&o=%s") + "\", key: mk, secret: ms}\n" +
      "aliphone: {aes_key_32B_hex: " + keyHex + ", region: cn-hangzhou, id: ak-id, secret: ak-secret, endpoint: \"" +
      http("") + "\"}\n" +
      "samsang:\n  token_info_url: \"" + http("/samsang?appId=%d&token=%s&sign=%s") + "\"\n  apps:\n    1: {app_id: sam-app, pri_key: \"" +
      rsa->PKCS1Body() + "\", pub_key: \"" + rsa->PublicBody() + "\"}\n" +
      "ximi:\n  get_userinfo_url: \"" + http("/ximi/old?data=%s") + "\"\n  get_userinfo_url_new: \"" +
      http("/ximi/new?uid=%d&chanelid=%d&sign=%s") + "\"\n  pub_key: \"" + rsa->PublicBody() + "\"\n" +
      "meituan:\n  jscode2session_url: \"" + http("/meituan") + "\"\n  aes_key_32B_hex: " + keyHex +
      "\n  apps:\n    1: {app_id: mt-app, secret: mt-secret}\n";

  testkit::CoreAnswers core(run.platform->Parent());
  testkit::ServeChannelLogin(core);
  ASSERT_TRUE(run.Start()) << DUMP(run);
  auto c = run.DialTCP();
  ASSERT_TRUE(c) << c.error().Text();
  ASSERT_TRUE(e2e::Handshake(**c));

  const std::string wxCode = tencent.AddAppCode("wxapp", {.openid = "wx-open"});
  const std::string miniCode = tencent.AddMiniCode("wxapp", {.openid = "mini-open", .unionid = "u"}).code;
  const std::string qqCode = tencent.AddQQCode("qqapp", {.openid = "qq-open"}).code;
  struct Case {
    std::string uri;
    std::map<std::string, std::string> q;
    std::string user;  // the account name the user server was asked for
  } cases[] = {
      {"/login", {{"type", "wechat"}, {"wechat_id", "wxapp"}, {"code", wxCode}}, "wx" + utils::Md5Sum("wx-open")},
      {"/index/smallloginbase", {{"type", "wechat"}, {"wechat_id", "wxapp"}, {"code", miniCode}},
       "wx" + utils::Md5Sum("mini-open")},
      {"/login", {{"type", "qq"}, {"appid", "qqapp"}, {"code", qqCode}}, "qq" + utils::Md5Sum("qq-open")},
      {"/login", {{"type", "wechath5"}, {"accessToken", "h5-token-e2e"}}, "h5acct"},
      {"/login", {{"type", "ysdk"}, {"from", "qq"}, {"openid", "qq-open"}}, "qq" + utils::Md5Sum("qq-open")},
      {"/login", {{"type", "dd"}, {"openid", "dd-open"}, {"token", "dd-token"}}, "dd" + utils::Md5Sum("dd-open")},
      {"/login", {{"type", "h5"}, {"openId", "h5-open"}, {"accessToken", "h5-token"}}, "h5" + utils::Md5Sum("h5-open")},
      {"/login", {{"type", "kayou"}, {"fid", "fid1"}}, "kayoufid1"},
      {"/login", {{"type", "laiyouxi"}, {"uid", "uid1"}, {"usertoken", "ly-token"}}, "laiyouxiuid1"},
      {"/login", {{"type", "letu"}, {"openid", "letu-open"}, {"token", "letu-token"}}, "letu-letu-open"},
      {"/login", {{"type", "kuaishoumul"}, {"game_id", "g1"}, {"game_token", "t"}}, "g1"},
      {"/login", {{"type", "login360"}, {"access_token", "t360"}}, "360n360"},
      {"/login", {{"type", "oppo"}, {"ssoid", "ssoid1"}, {"token", "oppo-token"}}, "oppossoid1"},
      {"/login", {{"type", "oppomini"}, {"token", "om-token"}}, "omname"},
      {"/login", {{"type", "lh"}, {"accessToken", "lh-token"}}, "lh" + utils::Md5Sum("lh-open")},
      {"/login", {{"type", "liantongh5"}, {"time", "1"}, {"u_token", "ut"}}, "liantongh5lt1"},
      {"/login", {{"type", "moston"}, {"code", "mc"}}, "mw" + utils::Md5Sum("mw-open")},
      {"/login", {{"type", "aliphone"}, {"access_token", "carrier-token"}}, "13800138000"},
      {"/login", {{"type", "meituan"}, {"code", "mcode"}}, "00000000000000ff"},
      {"/login", {{"type", "samsang"}, {"is_newsx", "1"}, {"token", "sam-token"}}, "samsung4242"},
      {"/login", {{"type", "ximi"}, {"sign", ximiSign}, {"isnew", "1"}, {"uid", "77"}}, "ximi1001"},
  };
  uint64_t key = 100;
  for (const auto& cs_case : cases) {
    SCOPED_TRACE(cs_case.q.at("type"));
    ASSERT_FALSE((*c)->Send(e2e::ChannelLogin(++key, kTypeSegment + cs_case.uri, Query(cs_case.q))));
    auto r = (*c)->WaitFor(23, 15s);
    ASSERT_TRUE(r) << DUMP(run);
    std::string text = e2e::ReplyText(*r, key);
    EXPECT_EQ(text.rfind("return {status=0,", 0), 0u) << text;
    EXPECT_NE(text.find("username=\"" + cs_case.user + "\""), std::string::npos) << text;
  }
  // The phone token of the aliphone login registers that number, and only that number.
  ASSERT_FALSE((*c)->Send(e2e::ChannelLogin(++key, std::string(kTypeSegment) + "/login",
                                            Query({{"type", "aliphone"}, {"access_token", "carrier-token"}}))));
  auto login = (*c)->WaitFor(23, 15s);
  ASSERT_TRUE(login);
  const std::string loginText = e2e::ReplyText(*login, key);
  const size_t at = loginText.find("openid=\"");
  ASSERT_NE(at, std::string::npos) << loginText;
  const std::string token = loginText.substr(at + 8, loginText.find('"', at + 8) - at - 8);
  ASSERT_EQ(token.size(), 78u) << loginText;
  struct Reg {
    std::string username, openid, want;
  } regs[] = {{"13900139000", token, "return {status=1,msg=\"手机号码格式错误1\"}"},
              {"13800138000", std::string(78, '0'), "return {status=1,msg=\"手机号码格式错误1\"}"},
              {"13800138000", token, "return {status=0,msg=\"注册成功\"}"}};
  for (const auto& reg : regs) {
    ASSERT_FALSE((*c)->Send(e2e::ChannelLogin(
        ++key, "account/register",
        Query({{"type", "aliphone"}, {"username", reg.username}, {"openid", reg.openid}, {"password", "pw-e2e"},
               {"udid", "dev-ali"}}))));
    auto r = (*c)->WaitFor(23, 15s);
    ASSERT_TRUE(r);
    EXPECT_EQ(e2e::ReplyText(*r, key), reg.want) << reg.username;
  }

  // The channel that always declines: the default refusal, nothing sent upstream.
  size_t sent = run.platform->Parent().Count(testkit::kChannelLoginRequest);
  cs.Set("/lenovo", ChannelReply{.body = "<a/>"});
  ASSERT_FALSE((*c)->Send(e2e::ChannelLogin(++key, std::string(kTypeSegment) + "/login", "type=qihu360&token=t")));
  auto r = (*c)->WaitFor(23, 15s);
  ASSERT_TRUE(r);
  EXPECT_EQ(e2e::ReplyText(*r, key), "return {status=120,msg=\"系统错误，请稍后重试120\"}");
  EXPECT_EQ(run.platform->Parent().Count(testkit::kChannelLoginRequest), sent);
}

}  // namespace
