#include "internal/thirdparty/qihu360/qihu360.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "internal/thirdparty/lenovo/lenovo.h"
#include "testkit/channelserver/canary.h"
#include "testkit/channelserver/channelserver.h"
#include "testkit/channelserver/run_verify.h"

namespace brisend::tp {
namespace {

using ::testing::IsEmpty;
using ::testing::StartsWith;

TEST(Login360, TokenOrPresentedOpenID) {
  testkit::SecretCanary canary;
  testkit::ChannelServer cs;
  testkit::ChannelServer::TrustTestCA();
  std::string token = canary.Make("q360token");
  cs.SetHandler("/verify", [token](const testkit::ChannelRequest& r) {
    if (r.Query("access_token") != token) return testkit::ChannelReply::JSON(R"({"error_code":"4010201","error":"bad token"})");
    return testkit::ChannelReply::JSON(R"({"id":"1","name":"u360","nick":""})");
  });
  qihu360::Qihu360 v;
  ASSERT_FALSE(v.Config("verify_login_url: " + cs.HttpsURL("/verify?access_token=%s&fields=id,name,nick") + "\n"));

  auto open = testkit::MakeParams({{"openid", "o1"}, {"access_token", token}});
  auto [r1, e1] = testkit::RunVerify(v, open);
  ASSERT_FALSE(e1);
  EXPECT_EQ(r1->UserName, "360o1");
  EXPECT_EQ(r1->Sex, 0);
  EXPECT_EQ(cs.Count("/verify"), 0u);

  auto p = testkit::MakeParams({{"access_token", token}});
  auto [r2, e2] = testkit::RunVerify(v, p);
  ASSERT_FALSE(e2) << e2.Text();
  EXPECT_EQ(r2->UserName, "360u360");
  EXPECT_EQ(r2->OpenID, "u360");
  EXPECT_EQ(r2->NickName, "360u360");
  EXPECT_EQ(r2->Sex, 1);

  // An error object names no user: refused, not the account "360".
  auto bad = testkit::MakeParams({{"access_token", "wrong-token"}});
  auto [r3, e3] = testkit::RunVerify(v, bad);
  EXPECT_FALSE(r3);
  EXPECT_EQ(testkit::RunVerify(v, *std::make_unique<thirdparty::Params>(testkit::MakeParams({}))).second.Text(),
            "param(access_token) is required");
  cs.Set("/verify", {.status = 404});
  auto [r4, e4] = testkit::RunVerify(v, p);
  EXPECT_THAT(e4.Text(), StartsWith("get failed, url: https://127.0.0.1:"));
  EXPECT_THAT(canary.Leaks("", e4), IsEmpty());
  EXPECT_THAT(canary.FindInLog(), IsEmpty());
}

TEST(Qihu360Key, AlwaysDeclines) {
  testkit::ChannelServer cs;
  testkit::ChannelServer::TrustTestCA();
  cs.Set("/auth", testkit::ChannelReply{.body = "<IdentityInfo><AccountID>1</AccountID></IdentityInfo>"});
  lenovo::Lenovo v;
  ASSERT_FALSE(v.Config("auth_url: " + cs.HttpsURL("/auth?lpsust=%s&realm=%v") + "\napps:\n  7:\n    id: x\n"));
  auto noApp = testkit::MakeParams({{"token", "t"}}, 8);
  EXPECT_EQ(testkit::RunVerify(v, noApp).second.Text(), "get lenovo appinfo failed, appid: 8");
  EXPECT_EQ(cs.Count("/auth"), 0u);
  auto p = testkit::MakeParams({{"token", "t"}}, 7);
  auto [r, err] = testkit::RunVerify(v, p);
  EXPECT_EQ(err.Text(), "lenovo is not support at present");
  EXPECT_EQ(cs.Requests("/auth").back().Query("realm"), "7");
  struct Case {
    std::string body, want;
  } cases[] = {{"<a><b></a>", "unmarshal error: "}, {"", "unmarshal error: "},
               {"<a>" + std::string(70000, 'x') + "</a>", "unmarshal error: answer too large"}};
  for (auto& c : cases) {
    cs.Set("/auth", testkit::ChannelReply{.body = c.body});
    EXPECT_THAT(testkit::RunVerify(v, p).second.Text(), StartsWith(c.want));
  }
  EXPECT_EQ(testkit::RunVerify(v, *std::make_unique<thirdparty::Params>(testkit::MakeParams({}))).second.Text(),
            "param(token) is required");
}

}  // namespace
}  // namespace brisend::tp
