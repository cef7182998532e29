#include "internal/thirdparty/laiyouxi/laiyouxi.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "testkit/channelserver/canary.h"
#include "testkit/channelserver/gamecenter_sim.h"
#include "testkit/channelserver/run_verify.h"

namespace brisend::tp::laiyouxi {
namespace {

using testkit::sim::GameCenter;
using ::testing::IsEmpty;

TEST(Laiyouxi, SignedWithTokenAndSecret) {
  testkit::SecretCanary canary;
  testkit::ChannelServer cs;
  testkit::ChannelServer::TrustTestCA();
  std::string secret = canary.Make("lysecret");
  std::string token = canary.Make("lytoken") + "&x=1";
  GameCenter sim(cs, GameCenter::Kind::Laiyouxi, "/ly", "ly-app", secret);
  sim.AddPlayer("u1", {.token = token, .nick = "", .head = "http://h", .sex = 1});
  Laiyouxi v;
  ASSERT_FALSE(v.Config("debug:\n  pro_url: " + cs.HttpsURL("/ly") + "\n  app_id: ly-app\n  secret: " + secret +
                        "\nrelease:\n  pro_url: " + cs.HttpsURL("/ly") + "\n  app_id: ly-app\n"));
  auto p = testkit::MakeParams({{"uid", "u1"}, {"usertoken", token}});
  auto [r, err] = testkit::RunVerify(v, p);
  ASSERT_FALSE(err) << err.Text();
  EXPECT_EQ(r->UserName, "laiyouxiu1");
  EXPECT_EQ(r->NickName, "laiyouxiu1");
  EXPECT_EQ(r->OpenID, "u1");

  // The release entry has no secret: refused before any request.
  size_t before = cs.Count("/ly");
  auto rel = testkit::MakeParams({{"uid", "u1"}, {"usertoken", token}, {"is_debug", "1"}});
  EXPECT_THAT(testkit::RunVerify(v, rel).second.Text(), ::testing::StartsWith("get appinfo failed, appinfo: "));
  EXPECT_EQ(cs.Count("/ly"), before);
  auto wrong = testkit::MakeParams({{"uid", "u1"}, {"usertoken", "wrong-token"}});
  auto [r2, e2] = testkit::RunVerify(v, wrong);
  ASSERT_TRUE(r2);
  EXPECT_EQ(r2->Msg, "return {status=120,msg=\"系统错误，请稍后重试120(CODE:7)\"}");
  EXPECT_THAT(e2.Text(), ::testing::HasSubstr("token=***"));
  EXPECT_EQ(testkit::RunVerify(v, *std::make_unique<thirdparty::Params>(testkit::MakeParams({{"uid", "u1"}}))).second.Text(),
            "param(usertoken) is required");
  EXPECT_THAT(canary.Leaks(r2->Msg, e2), IsEmpty());
}

}  // namespace
}  // namespace brisend::tp::laiyouxi
