// Channel logins of the signed-parameter channels through the built brisend: one channel of
// each family (Huawei, Xiaomi, Baidu, Douyin, the signed-request and the session-check
// channels) against its simulator on the local platform's channel server, over
// "/loginbyother"; the account name reaches the user server and the reply.
#include <gtest/gtest.h>

#include <string>

#include "internal/pkg/chansign/test_key.h"
#include "libs/utils/digest.h"
#include "testkit/channelserver/baidu_sim.h"
#include "testkit/channelserver/douyin_sim.h"
#include "testkit/channelserver/huaweih5_sim.h"
#include "testkit/channelserver/jl_sim.h"
#include "testkit/channelserver/meizu_sim.h"
#include "testkit/channelserver/xiaomi_sim.h"
#include "testkit/platform/channel/channel_answers.h"
#include "tests/e2e/harness.h"

namespace {

using e2e::Instance;

#define DUMP(run) "stdout:\n" << (run).proc->Output() << "\nstderr:\n" << (run).proc->Error()

std::string HTTPLogin(const Instance& run, const std::string& query) {
  const std::string body = R"({"appid":1,"channelid":1,"version":1,"clienttype":16388,)"
                           R"("devicecode":"signed-device","uri":"tpboi85cw/login","value":")" +
                           query + R"("})";
  return Instance::HTTPBody(
      Instance::HTTPRequest(run.platform->Config().wsPort, "POST", "/loginbyother", body));
}

TEST(E2ESignedChannels, OneLoginPerFamily) {
  Instance run;
  testkit::CoreAnswers core(run.platform->Parent());
  testkit::ServeChannelLogin(core);
  auto& cs = run.platform->Channels();
  const std::string key = brisend::chansign::testkey::kPri;
  const std::string pub = brisend::chansign::testkey::kPub;
  cs.SetHandler("/hw", testkit::sim::MakeHuaweiPlayer({"10086", "cp1", "check", pub}));
  cs.SetHandler("/mi", testkit::sim::MakeXiaomiSession({"2882", "mi-secret"}));
  testkit::sim::BaiduSim bd;
  bd.id = "123";
  bd.secret = "bd-secret";
  bd.token = "bdtoken";
  bd.uid = "u1";
  cs.SetHandler("/bd", testkit::sim::MakeBaidu(bd));
  cs.SetHandler("/dy", testkit::sim::MakeDouyin({"77", "dy-secret", "dytoken"}));
  cs.SetHandler("/jl", testkit::sim::MakeJl({"jl-key", "th"}));
  cs.SetHandler("/mz", testkit::sim::MakeMeizu({"mz1", "mz-secret", "mzsession"}));
  run.platform->Config().thirdPartyExtra =
      "huaweih5:\n  api_url: " + cs.HttpURL("/hw") +
      "\n  method_check_player_sign: check\n  apps:\n    1:\n" +
      "      app_id: \"10086\"\n      cp_id: cp1\n      pub_key: " + pub +
      "\n      pri_key: " + key + "\n" + "xiaomi:\n  verify_session_url: " + cs.HttpURL("/mi") +
      "\n  apps:\n    1: {id: \"2882\", secret: mi-secret}\n" +
      "baidu:\n  baidu_login_state_url: " + cs.HttpURL("/bd") +
      "\n  apps:\n    1: {id: \"123\", secret: bd-secret}\n" +
      "douyin:\n  verify_user_url: " + cs.HttpURL("/dy") +
      "\n  apps:\n    1: {id: 77, secret: dy-secret}\n" +
      "jl:\n  third_id: th\n  app_key: jl-key\n  userinfo_url:\n    g1: " + cs.HttpURL("/jl") +
      "\n" + "meizu:\n  check_session_url: " + cs.HttpURL("/mz") +
      "\n  apps:\n    1: {id: mz1, secret: mz-secret}\n";
  ASSERT_TRUE(run.Start()) << DUMP(run);

  const std::string jlSign = ::utils::Md5Sum("appkey=jl-key&game_id=g1&is_test=0&uid=j1");
  const std::pair<std::string, std::string> cases[] = {
      {"type=huaweih5&playerId=P1&ts=1700000000&playerLevel=3&playerSSign=pss", "hwP1"},
      {"type=xiaomi&session=mis&uid=77", "xiaomi-77"},
      {"type=baidu&access_token=bdtoken", "baiduu1"},
      {"type=douyin&access_token=dytoken", ::utils::Md5Sum("sdk-1")},
      {"type=jl&uid=j1&game_id=g1&sign=" + jlSign, "jl" + ::utils::Md5Sum("j1")},
      {"type=meizu&uid=m1&session=mzsession&name=n", "meizum1"},
  };
  for (const auto& [query, user] : cases) {
    SCOPED_TRACE(query);
    const std::string reply = HTTPLogin(run, query);
    EXPECT_EQ(reply.rfind("return {status=0,", 0), 0u) << reply << DUMP(run);
    EXPECT_NE(reply.find("username=\"" + user + "\""), std::string::npos) << reply;
  }
  EXPECT_EQ(cs.Count("/hw") + cs.Count("/mi") + cs.Count("/bd") + cs.Count("/dy") +
                cs.Count("/jl") + cs.Count("/mz"),
            6u);

  // A channel's refusal with a code of its own reaches the client as its reply text.
  EXPECT_EQ(HTTPLogin(run, "type=meizu&uid=m1&session=other&name=n"),
            "return {status=120,msg=\"系统错误，请稍后重试120(CODE:198006)\"}");
  EXPECT_EQ(HTTPLogin(run, "type=xiaomi&session=mis&uid="),
            "return {status=120,msg=\"系统错误，请稍后重试120\"}");
  // Nothing secret in the process's output.
  for (const char* secret :
       {"mi-secret", "bd-secret", "dy-secret", "jl-key", "mz-secret", "mzsession", "bdtoken"}) {
    EXPECT_EQ(run.proc->Output().find(secret), std::string::npos) << secret;
    EXPECT_EQ(run.proc->Error().find(secret), std::string::npos) << secret;
  }
}

}  // namespace
