#include "internal/thirdparty/letu/letu.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "testkit/channelserver/canary.h"
#include "testkit/channelserver/gamecenter_sim.h"
#include "testkit/channelserver/run_verify.h"

namespace brisend::tp::letu {
namespace {

using testkit::sim::GameCenter;
using ::testing::IsEmpty;

TEST(Letu, GetWithFixedQuery) {
  testkit::SecretCanary canary;
  testkit::ChannelServer cs;
  testkit::ChannelServer::TrustTestCA();
  std::string token = canary.Make("letutoken") + "&appid=1";
  GameCenter sim(cs, GameCenter::Kind::Letu, "/letu", "200002");
  sim.AddPlayer("o1", {.token = token, .nick = "", .head = "http://h", .sex = 0});
  Letu v;
  ASSERT_FALSE(v.Config("userinfo_url: " + cs.HttpsURL("/letu") + "\n"));
  auto p = testkit::MakeParams({{"openid", "o1"}, {"token", token}});
  auto [r, err] = testkit::RunVerify(v, p);
  ASSERT_FALSE(err) << err.Text();
  EXPECT_EQ(r->UserName, "letu-o1");
  EXPECT_EQ(r->OpenID, "");
  EXPECT_EQ(r->NickName, "");
  EXPECT_EQ(cs.Requests("/letu").back().Query("token"), token);

  auto bad = testkit::MakeParams({{"openid", "o1"}, {"token", "wrong-token"}});
  auto [r2, e2] = testkit::RunVerify(v, bad);
  EXPECT_EQ(r2->Msg, "return {status=120,msg=\"系统错误，请稍后重试120(CODE:7)\"}");
  EXPECT_EQ(e2.Text(), "verify letu failed, code: 7, msg: refused");
  auto none = testkit::MakeParams({{"token", "t"}});
  EXPECT_EQ(testkit::RunVerify(v, none).second.Text(), "params(openid) is required");
  cs.Set("/letu", {.drop = true});
  auto [r3, e3] = testkit::RunVerify(v, p);
  EXPECT_THAT(e3.Text(), ::testing::StartsWith("get failed, url: https://127.0.0.1:"));
  EXPECT_THAT(canary.Leaks("", e3), IsEmpty());
  EXPECT_THAT(canary.FindInLog(), IsEmpty());
}

}  // namespace
}  // namespace brisend::tp::letu
