#include "internal/thirdparty/wechath5/wechath5.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "configs/configs.h"
#include "internal/thirdparty/wechat/tencent_fixture.h"

namespace brisend::tp::wechath5 {
namespace {

using ::testing::IsEmpty;

class WechatH5Test : public testing::TencentFixture {
 protected:
  void SetUp() override { ASSERT_FALSE(v_.Config("userinfo_url: " + Sim().H5UserInfoURL() + "\n")); }
  testkit::SecretCanary canary_;
  WechatH5 v_;
};

TEST_F(WechatH5Test, TokenExchangedForPlayer) {
  std::string token = canary_.Make("h5token") + "+/&x";
  Sim().AddH5Token(token, {{"username", "h5user"}, {"nickname", "H"}, {"openid", "ho"}, {"avatar", "http://a"}, {"sex", 0}});
  auto p = MakeParams({{"accessToken", token}});
  auto [r, err] = Verify(v_, p);
  ASSERT_FALSE(err) << err.Text();
  EXPECT_EQ(r->UserName, "h5user");
  EXPECT_EQ(r->OpenID, "ho");
  EXPECT_EQ(r->NickName, "H");
  EXPECT_EQ(r->Sex, 0);
  EXPECT_EQ(r->UserFrom, 21);
  auto req = CS().Requests("/h5/userinfo").back();
  EXPECT_EQ(req.method, "POST");
  EXPECT_EQ(req.body, "");
  EXPECT_THAT(canary_.FindInLog(), IsEmpty());

  // No nickname: 12 upper-case hex digits of the time's MD5.
  Sim().AddH5Token("t2tokenvalue", {{"username", "u2"}, {"openid", "o2"}});
  auto p2 = MakeParams({{"accessToken", "t2tokenvalue"}});
  auto [r2, e2] = Verify(v_, p2);
  ASSERT_FALSE(e2);
  EXPECT_THAT(r2->NickName, ::testing::MatchesRegex("[0-9A-F]{12}"));
}

TEST_F(WechatH5Test, Refusals) {
  auto empty = MakeParams({});
  EXPECT_FALSE(Verify(v_, empty).first);
  Sim().AddH5Token("t3tokenvalue", {{"username", "u3"}, {"openid", ""}});
  auto p = MakeParams({{"accessToken", "t3tokenvalue"}});
  auto [r, err] = Verify(v_, p);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->Msg, "return {status=120,msg=\"系统错误，请稍后重试120(CODE:0)\"}");
  EXPECT_EQ(err.Text(), "openID:, code:0");
  auto unknown = MakeParams({{"accessToken", "nosuchtoken"}});
  auto [r2, e2] = Verify(v_, unknown);
  EXPECT_EQ(r2->Msg, "return {status=120,msg=\"系统错误，请稍后重试120(CODE:401)\"}");
  CS().Set("/h5/userinfo", {.status = 500});
  auto [r3, e3] = Verify(v_, unknown);
  EXPECT_FALSE(r3);
  EXPECT_THAT(e3.Text(), ::testing::StartsWith("post failed, url: https://127.0.0.1:"));
  EXPECT_THAT(e3.Text(), ::testing::Not(::testing::HasSubstr("nosuchtoken")));
  Sim().Install();
}

}  // namespace
}  // namespace brisend::tp::wechath5
