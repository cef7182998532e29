#include "internal/thirdparty/dd/dd.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "internal/thirdparty/frame/course.h"
#include "libs/utils/digest.h"
#include "testkit/channelserver/canary.h"
#include "testkit/channelserver/qp_sim.h"
#include "testkit/channelserver/run_verify.h"

namespace brisend::tp::dd {
namespace {

using ::testing::IsEmpty;
using ::testing::StartsWith;

TEST(QPSign, SigningTextOrder) {
  std::map<std::string, std::string> h = {{"X-QP-Timestamp", "T"}, {"X-QP-AppKey", "K"}, {"X-QP-Nonce", "N"}};
  EXPECT_EQ(QPSigningText("GET", h, "/index.php?accessToken=A&action=platform.userinfo&openId=O", "S"),
            "GETX-QP-AppKey:KX-QP-Nonce:NX-QP-Timestamp:T/index.php?accessToken=A&action=platform.userinfo&openId=OS");
}

class DdTest : public ::testing::Test {
 protected:
  void SetUp() override {
    testkit::ChannelServer::TrustTestCA();
    secret_ = canary_.Make("ddsecret");
    sim_ = std::make_unique<testkit::sim::QPService>(cs_, testkit::sim::QPService::Kind::Dd, "/index.php",
                                                     "ddkey", secret_);
    ASSERT_FALSE(v_.Config("userinfo_url: " + cs_.HttpsURL("/index.php") + "\nkey: ddkey\nsecret: " + secret_ + "\n"));
  }
  testkit::SecretCanary canary_;
  testkit::ChannelServer cs_;
  std::unique_ptr<testkit::sim::QPService> sim_;
  std::string secret_;
  Dd v_;
};

TEST_F(DdTest, ProfileOfTheAnsweredPlayer) {
  struct Case {
    int64_t sex, want;
    std::string nick, wantNick;
  } cases[] = {{2, 0, "Nick", "Nick"}, {1, 1, "", ""}, {0, 0, "n", "n"}, {5, 5, "n", "n"}};
  for (auto& c : cases) {
    // A token with "&" and "=" still reaches the service as one value.
    std::string token = canary_.Make("ddtoken") + "&a=b";
    sim_->AddPlayer("o1", {.token = token, .nick = c.nick, .head = "http://h", .sex = c.sex});
    auto p = testkit::MakeParams({{"openid", "o1"}, {"token", token}});
    auto [r, err] = testkit::RunVerify(v_, p);
    ASSERT_FALSE(err) << err.Text();
    EXPECT_EQ(r->OpenID, "o1");
    EXPECT_EQ(r->UserName, "dd" + ::utils::Md5Sum("o1"));
    EXPECT_EQ(r->NickName, c.wantNick.empty() ? r->UserName : c.wantNick);
    EXPECT_EQ(r->AvatarURL, "http://h");
    EXPECT_EQ(r->Sex, c.want);
    EXPECT_EQ(r->UserFrom, 0);
    EXPECT_EQ(cs_.Requests("/index.php").back().Query("accessToken"), token);
  }
  EXPECT_THAT(canary_.FindInLog(), IsEmpty());
}

TEST_F(DdTest, Refusals) {
  struct Case {
    std::map<std::string, std::string> q;
    std::string reply;  // "" : the simulator answers
    std::string want;
  } cases[] = {
      {{{"token", "t"}}, "", "param(openid) is required"},
      {{{"openid", "o"}}, "", "param(token) is required"},
      {{{"openid", "o9"}, {"token", "t"}}, "", "token invalid"},
      {{{"openid", "o"}, {"token", "t"}}, R"({"data":{}})", "parse errcode failed, error: "},
      {{{"openid", "o"}, {"token", "t"}}, R"({"errCode":"0"})", "parse errcode failed, error: "},
      {{{"openid", "o"}, {"token", "t"}}, R"({"errCode":0,"data":{"openId":"o","nickName":"n","headImgUrl":"h"}})",
       "parse sex error: "},
      {{{"openid", "o"}, {"token", "t"}}, R"({"errCode":0,"data":{"nickName":"n","headImgUrl":"h","sex":1}})",
       "parse openId error: "},
      {{{"openid", "o"}, {"token", "t"}}, R"({"errCode":0,"data":{"openId":"","nickName":"n","headImgUrl":"h","sex":1}})",
       "parse openId error: "},
  };
  for (auto& c : cases) {
    if (!c.reply.empty()) cs_.Set("/index.php", testkit::ChannelReply::JSON(c.reply));
    auto p = testkit::MakeParams(c.q);
    auto [r, err] = testkit::RunVerify(v_, p);
    EXPECT_FALSE(r);
    EXPECT_THAT(err.Text(), StartsWith(c.want));
  }
  // A wrong secret: the service refuses the signature.
  Dd wrong;
  ASSERT_FALSE(wrong.Config("userinfo_url: " + cs_.HttpsURL("/index.php") + "\nkey: ddkey\nsecret: other\n"));
  sim_ = std::make_unique<testkit::sim::QPService>(cs_, testkit::sim::QPService::Kind::Dd, "/index.php", "ddkey", secret_);
  sim_->AddPlayer("o1", {.token = "tok"});
  auto p = testkit::MakeParams({{"openid", "o1"}, {"token", "tok"}});
  EXPECT_EQ(testkit::RunVerify(wrong, p).second.Text(), "sign error");
  // Transport failure: the address without its query, the headers without the signature.
  cs_.Set("/index.php", {.status = 500});
  auto [r, err] = testkit::RunVerify(v_, p);
  EXPECT_THAT(err.Text(), StartsWith("get failed, url: https://127.0.0.1:"));
  EXPECT_THAT(err.Text(), ::testing::HasSubstr("X-QP-Signature:***"));
  EXPECT_THAT(canary_.Leaks("", err), IsEmpty());
}

}  // namespace
}  // namespace brisend::tp::dd
