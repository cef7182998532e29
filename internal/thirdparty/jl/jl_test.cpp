// The jl verifier against the fake channel server, whose simulator recomputes the request
// signature on its own and refuses a request that carries the app key.
#include "internal/thirdparty/jl/jl.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "libs/utils/digest.h"
#include "testkit/channelserver/canary.h"
#include "testkit/channelserver/jl_sim.h"
#include "testkit/channelserver/verify_run.h"

namespace brisend::tp::jl {
namespace {

using ::testing::IsEmpty;

TEST(JlVerify, LoginsAndRefusals) {
  testkit::ChannelServer::TrustTestCA();
  testkit::ChannelServer cs;
  testkit::SecretCanary canary;
  const std::string key = canary.Make("app_key");
  auto clientSign = [&](const std::string& game, const std::string& test, const std::string& uid) {
    return ::utils::Md5Sum("appkey=" + key + "&game_id=" + game + "&is_test=" + test +
                           "&uid=" + uid);
  };
  Jl v;
  auto none = testkit::LoginParams(1, 1, {{"uid", "u"}, {"game_id", "g1"}});
  EXPECT_EQ(testkit::RunVerify(v, none).second.Text(), "get appinfo failed");
  ASSERT_FALSE(v.Config("third_id: th\napp_key: \"" + key + "\"\nuserinfo_url:\n  g1: " +
                        cs.HttpsURL("/g1") + "\n  test: " + cs.HttpsURL("/test") + "\n"));

  struct Case {
    std::string name;
    testkit::sim::JlSim sim;
    testkit::ParamList params;
    std::string err;  // "" accepted
    std::string msg;
  };
  const std::string uid = "u+/= &\xe4\xb8\xad";
  std::string upperSign = clientSign("g1", "0", uid);
  for (auto& ch : upperSign) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
  const Case cases[] = {
      {"accepted",
       {key, "th", 1, "N", "http://a", 1},
       {{"uid", uid}, {"game_id", "g1"}, {"sign", clientSign("g1", "0", uid)}},
       "",
       ""},
      {"upper-case sign",
       {key, "th", 1, "", "", 2},
       {{"uid", uid}, {"game_id", "g1"}, {"sign", upperSign}},
       "",
       ""},
      {"test login",
       {key, "th"},
       {{"uid", uid}, {"game_id", "zz"}, {"is_test", "1"}, {"sign", clientSign("zz", "1", uid)}},
       "",
       ""},
      {"wrong sign",
       {key, "th"},
       {{"uid", uid}, {"game_id", "g1"}, {"sign", clientSign("g1", "1", uid)}},
       "sign mismatch",
       ""},
      {"no game",
       {key, "th"},
       {{"uid", uid}, {"game_id", "g9"}, {"sign", clientSign("g9", "0", uid)}},
       "get appinfo failed, gameid: g9",
       ""},
      {"refused",
       {key, "th", 0},
       {{"uid", uid}, {"game_id", "g1"}, {"sign", clientSign("g1", "0", uid)}},
       "get userinfo failed, code: e, msg: info",
       "return {status=120,msg=\"系统错误，请稍后重试120(CODE:0)\"}"},
      {"simulator's key differs",
       {"other", "th"},
       {{"uid", uid}, {"game_id", "g1"}, {"sign", clientSign("g1", "0", uid)}},
       "get userinfo failed, code: sign",
       "return {status=120,msg=\"系统错误，请稍后重试120(CODE:0)\"}"},
      {"no uid", {key, "th"}, {{"game_id", "g1"}}, "param(uid) is required", ""},
      {"no game id", {key, "th"}, {{"uid", "u"}}, "param(game_id) is required", ""},
  };
  for (const auto& c : cases) {
    cs.SetHandler("/g1", testkit::sim::MakeJl(c.sim));
    cs.SetHandler("/test", testkit::sim::MakeJl(c.sim));
    auto p = testkit::LoginParams(1, 1, c.params);
    auto [r, err] = testkit::RunVerify(v, p);
    EXPECT_THAT(canary.Leaks(r ? r->Msg : "", err), IsEmpty()) << c.name;
    if (c.err.empty()) {
      ASSERT_FALSE(err) << c.name << ": " << err.Text();
      EXPECT_EQ(r->UserName, "jl" + ::utils::Md5Sum(uid));
      EXPECT_EQ(r->OpenID, "");
      EXPECT_EQ(r->NickName, c.sim.name.empty() ? r->UserName : c.sim.name) << c.name;
      EXPECT_EQ(r->Sex, c.sim.gender == 1 ? 0 : 1) << c.name;
      continue;
    }
    ASSERT_TRUE(err) << c.name;
    EXPECT_EQ(err.Text().rfind(c.err, 0), 0u) << c.name << ": " << err.Text();
    EXPECT_EQ(r ? r->Msg : "", c.msg) << c.name;
  }
  EXPECT_EQ(cs.Count("/test"), 1u);
  for (const auto& r : cs.Requests()) EXPECT_FALSE(r.form.count("appkey"));

  // A test login without a "test" entry fails at the post.
  Jl noTest;
  ASSERT_FALSE(noTest.Config("third_id: th\napp_key: \"" + key +
                             "\"\nuserinfo_url:\n  g1: " + cs.HttpsURL("/g1") + "\n"));
  auto t = testkit::LoginParams(
      1, 1,
      {{"uid", "u"}, {"game_id", "g1"}, {"is_test", "1"}, {"sign", clientSign("g1", "1", "u")}});
  EXPECT_EQ(testkit::RunVerify(noTest, t).second.Text().rfind("post url: ", 0), 0u);
}

}  // namespace
}  // namespace brisend::tp::jl
