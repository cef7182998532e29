#include "internal/thirdparty/oppo/oppo.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "internal/thirdparty/frame/course.h"
#include "internal/thirdparty/frame/url.h"
#include "internal/thirdparty/oppomini/oppomini.h"
#include "testkit/channelserver/canary.h"
#include "testkit/channelserver/channelserver.h"
#include "testkit/channelserver/oppo_sim.h"
#include "testkit/channelserver/run_verify.h"

namespace brisend::tp {
namespace {

using ::testing::IsEmpty;
using ::testing::StartsWith;

TEST(Oppo, SsoidPattern) {
  struct Case {
    std::string ssoid;
    bool illegal;
  } cases[] = {{"a./b", true}, {"a.b", false}, {"ab/c", false}, {"1-2", false}, {"-/", true}, {"/x", false}};
  for (auto& c : cases) EXPECT_EQ(oppo::IllegalSsoid(c.ssoid), c.illegal) << c.ssoid;
}

TEST(Oppo, SignedSessionCheck) {
  testkit::SecretCanary canary;
  testkit::ChannelServer cs;
  testkit::ChannelServer::TrustTestCA();
  std::string secret = canary.Make("opposecret");
  testkit::sim::OppoService sim(cs, "/oppo/user", "okey", secret);
  oppo::Oppo v;
  ASSERT_FALSE(v.Config("user_info_url: " + cs.HttpsURL("/oppo/user") + "\npub_key: pk\napps:\n  3:\n    id: x\n    key: okey\n    secret: " +
                        secret + "\n"));
  // A blank of the client's token stands for "+", signed and sent escaped.
  std::string token = canary.Make("oppotoken");
  sim.AddSession("ss1", tp::QueryEscape(token + "+a/b="), "");
  auto p = testkit::MakeParams({{"token", token + " a/b="}, {"ssoid", "ss1"}}, 3);
  auto [r, err] = testkit::RunVerify(v, p);
  ASSERT_FALSE(err) << err.Text();
  EXPECT_EQ(r->UserName, "opposs1");
  EXPECT_EQ(r->NickName, "opposs1");
  EXPECT_EQ(r->OpenID, "ss1");
  EXPECT_EQ(r->Sex, 1);
  EXPECT_THAT(cs.Requests("/oppo/user").back().Header("Param"), ::testing::HasSubstr("000&oauthNonce="));

  struct Case {
    std::map<std::string, std::string> q;
    uint32_t app;
    std::string want;
  } cases[] = {
      {{{"ssoid", "s"}}, 3, "param(token) is required"},
      {{{"token", "t"}}, 3, "param(ssoid) is rquired"},
      {{{"token", "t"}, {"ssoid", "a./b"}}, 3, "param(ssoid) is illegal: a./b"},
      {{{"token", "t"}, {"ssoid", "s"}}, 4, "get oppo appinfo failed, appid: 4"},
      {{{"token", "wrong"}, {"ssoid", "ss1"}}, 3, "verify session error: {ResultCode:1006"},
  };
  for (auto& c : cases) {
    auto pc = testkit::MakeParams(c.q, c.app);
    EXPECT_THAT(testkit::RunVerify(v, pc).second.Text(), StartsWith(c.want));
  }
  auto wrong = testkit::MakeParams({{"token", "wrong"}, {"ssoid", "ss1"}}, 3);
  EXPECT_EQ(testkit::RunVerify(v, wrong).first->Msg, "return {status=120,msg=\"系统错误，请稍后重试120(CODE:1006)\"}");
  oppo::Oppo unconfigured;
  EXPECT_EQ(testkit::RunVerify(unconfigured, wrong).second.Text(), "get oppo config failed");
  cs.Set("/oppo/user", testkit::ChannelReply::JSON(R"({"resultCode":200})"));
  EXPECT_THAT(testkit::RunVerify(v, p).second.Text(), StartsWith("unmarshal error: "));
  cs.Set("/oppo/user", {.status = 503});
  auto [r2, e2] = testkit::RunVerify(v, p);
  EXPECT_THAT(e2.Text(), StartsWith("get failed, url: https://127.0.0.1:"));
  EXPECT_THAT(canary.Leaks("", e2), IsEmpty());
  EXPECT_THAT(canary.FindInLog(), IsEmpty());
}

TEST(OppoMini, SignedTokenCheck) {
  testkit::SecretCanary canary;
  testkit::ChannelServer cs;
  testkit::ChannelServer::TrustTestCA();
  std::string secret = canary.Make("omsecret");
  testkit::sim::OppoMiniService sim(cs, "/om/user", "com.game", "omkey", secret);
  oppomini::OppoMini v;
  ASSERT_FALSE(v.Config("userinfo_url: " + cs.HttpsURL("/om/user") + "\napps:\n  3:\n    pkg_name: com.game\n    key: omkey\n    secret: " +
                        secret + "\n"));
  std::string token = canary.Make("omtoken") + "&x";
  sim.AddToken(token, {{"userid", "U1"}, {"USERNAME", "Name"}, {"avatar", "http://a"}, {"sex", "x"}, {"age", 3}});
  auto p = testkit::MakeParams({{"token", token}}, 3);
  auto [r, err] = testkit::RunVerify(v, p);
  ASSERT_FALSE(err) << err.Text();
  EXPECT_EQ(r->UserName, "Name");
  EXPECT_EQ(r->NickName, "Name");
  EXPECT_EQ(r->OpenID, "U1");
  EXPECT_EQ(r->AvatarURL, "http://a");
  EXPECT_EQ(r->Sex, 0);

  sim.AddToken("nullinfo-token", nullptr);
  auto nul = testkit::MakeParams({{"token", "nullinfo-token"}}, 3);
  auto [r2, e2] = testkit::RunVerify(v, nul);
  EXPECT_FALSE(r2);
  auto bad = testkit::MakeParams({{"token", "unknown-token"}}, 3);
  auto [r3, e3] = testkit::RunVerify(v, bad);
  EXPECT_EQ(r3->Msg, "return {status=120,msg=\"系统错误，请稍后重试120(CODE:1003)\"}");
  EXPECT_EQ(e3.Text(), "get userinfo error: bad");
  auto noApp = testkit::MakeParams({{"token", "t"}}, 9);
  EXPECT_EQ(testkit::RunVerify(v, noApp).second.Text(), "get oppomini appinfo failed, appid: 9");
  cs.Set("/om/user", {.drop = true});
  auto [r4, e4] = testkit::RunVerify(v, p);
  EXPECT_THAT(e4.Text(), StartsWith("unmarshal failed, rsp: "));
  EXPECT_THAT(canary.Leaks("", e4), IsEmpty());
  EXPECT_THAT(canary.FindInLog(), IsEmpty());
}

}  // namespace
}  // namespace brisend::tp
