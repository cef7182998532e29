// The Douyin user check: signature known answer (Python hmac), account and nickname cut.
#include "internal/thirdparty/douyin/user_check.h"

#include <gtest/gtest.h>

namespace brisend::tp::douyin {
namespace {

TEST(DouyinUserCheck, SignedFields) {
  const EntityApp app{-7, "se cr+/=&t"};
  const auto p = VerifyParams(app, "a b+c/d=e&f\xe4\xb8\xad", 1700000000);
  EXPECT_EQ(p.at("app_id"), "-7");
  EXPECT_EQ(p.at("ts"), "1700000000");
  EXPECT_EQ(p.at("sign"), "XrIJvCh6/FUonM3KFHl3aBkVm0Q=");
  EXPECT_EQ(p.at("sign").size(), 28u);
}

TEST(DouyinUserCheck, Account) {
  VerifyUserResult a;
  a.Data.SdkOpenID = "sdk-1";
  a.Data.AvatarURL = "http://a";
  auto r = SuccessResult(a);
  EXPECT_EQ(r.UserName, "6b839f05d23fc6af902c1e1beaccf42f");
  EXPECT_EQ(r.OpenID, "sdk-1");
  EXPECT_EQ(r.NickName, "6b839f05");
  EXPECT_EQ(r.AvatarURL, "http://a");
  EXPECT_EQ(r.UserFrom, 0);
  const std::pair<const char*, const char*> names[] = {
      {"abcdefghij", "abcdefgh"},
      {"abc", "abc"},
      {"\xe6\x8a\x96\xe9\x9f\xb3\xe7\x94\xa8",
       "\xe6\x8a\x96\xe9\x9f\xb3"},  // 9 bytes: the third character goes
  };
  for (auto [in, want] : names) {
    a.Data.NickName = in;
    EXPECT_EQ(SuccessResult(a).NickName, want);
  }
}

}  // namespace
}  // namespace brisend::tp::douyin
