#include "internal/thirdparty/h5/h5.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "libs/utils/digest.h"
#include "testkit/channelserver/canary.h"
#include "testkit/channelserver/qp_sim.h"
#include "testkit/channelserver/run_verify.h"

namespace brisend::tp::h5 {
namespace {

using ::testing::IsEmpty;
using ::testing::StartsWith;

class H5Test : public ::testing::Test {
 protected:
  void SetUp() override {
    testkit::ChannelServer::TrustTestCA();
    secret_ = canary_.Make("h5secret");
    sim_ = std::make_unique<testkit::sim::QPService>(cs_, testkit::sim::QPService::Kind::H5, "/api/user",
                                                     "h5app", secret_);
    ASSERT_FALSE(v_.Config("url: " + cs_.HttpsURL("") + "\npath: /api/user\napp_id: h5app\nsecret: " + secret_ + "\n"));
  }
  testkit::SecretCanary canary_;
  testkit::ChannelServer cs_;
  std::unique_ptr<testkit::sim::QPService> sim_;
  std::string secret_;
  H5 v_;
};

TEST_F(H5Test, NamedAfterTheRequestedOpenID) {
  struct Case {
    int64_t sex, want;
  } cases[] = {{2, 0}, {1, 1}, {0, 1}, {7, 1}};
  for (auto& c : cases) {
    std::string token = canary_.Make("h5token");
    sim_->AddPlayer("oh", {.token = token, .nick = "", .head = "http://h", .sex = c.sex});
    auto p = testkit::MakeParams({{"openId", "oh"}, {"accessToken", token}});
    auto [r, err] = testkit::RunVerify(v_, p);
    ASSERT_FALSE(err) << err.Text();
    EXPECT_EQ(r->UserName, "h5" + ::utils::Md5Sum("oh"));
    EXPECT_EQ(r->OpenID, "");
    EXPECT_EQ(r->NickName, "");
    EXPECT_EQ(r->Sex, c.want);
  }
  EXPECT_THAT(canary_.FindInLog(), IsEmpty());
}

TEST_F(H5Test, Refusals) {
  auto missing = testkit::MakeParams({{"openId", "oh"}});
  EXPECT_EQ(testkit::RunVerify(v_, missing).second.Text(), "param(accessToken) is required");
  // The service's refusal carries its code to the client.
  auto p = testkit::MakeParams({{"openId", "oh"}, {"accessToken", "wrongtoken"}});
  auto [r, err] = testkit::RunVerify(v_, p);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->Msg, "return {status=120,msg=\"系统错误，请稍后重试120(CODE:1002)\"}");
  EXPECT_EQ(err.Text(), "get h5userinfo failed, code: 1002, msg: token invalid");
  // An answer for another player confirms nothing.
  sim_->AddPlayer("oh", {.token = "tok-x", .answeredOpenID = "someone-else"});
  auto other = testkit::MakeParams({{"openId", "oh"}, {"accessToken", "tok-x"}});
  auto [r2, e2] = testkit::RunVerify(v_, other);
  EXPECT_FALSE(r2);
  EXPECT_THAT(e2.Text(), ::testing::HasSubstr("another open id"));
  for (std::string body : {R"({"code":0,"msg":"ok"})", R"({"code":0,"data":null})"}) {
    cs_.Set("/api/user", testkit::ChannelReply::JSON(body));
    auto [r3, e3] = testkit::RunVerify(v_, other);
    EXPECT_FALSE(r3);
    EXPECT_THAT(e3.Text(), ::testing::HasSubstr("no user data"));
  }
  cs_.Set("/api/user", testkit::ChannelReply::JSON("nope"));
  EXPECT_THAT(testkit::RunVerify(v_, other).second.Text(), StartsWith("unmarshal error: "));
}

}  // namespace
}  // namespace brisend::tp::h5
