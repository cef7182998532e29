// The miweb token check: signature known answer (Python hashlib), answer reading, account.
#include "internal/thirdparty/xiaomiweb/token_check.h"

#include <gtest/gtest.h>

namespace brisend::tp::xiaomiweb {
namespace {

TEST(XiaomiWeb, SignedParams) {
  const EntityXiaomiwebApp app{"g/1", "se cret+/=", "app 1"};
  const StrMap p = LoginParams(app, "t k+/=&\xe4\xb8\xad", 1700000000);
  EXPECT_EQ(p.at("timestamp"), "1700000000000");
  EXPECT_EQ(p.at("sign"), "c210c71e74de2d6a8b4674fabfc80e37");
  EXPECT_EQ(p.size(), 5u);
}

TEST(XiaomiWeb, AnswersAndAccount) {
  auto a = ParseAnswer(
      R"({"code":200,"msg":"","data":{"uid":12345678901,"nickname":"","avatar":"http://x/a.png","sex":0}})");
  ASSERT_TRUE(a.ok()) << a.error().Text();
  auto r = SuccessResult(*a, 3);
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r->UserName, "mi-12345678901");
  EXPECT_EQ(r->OpenID, "12345678901");
  EXPECT_EQ(r->NickName, "mi-12345678901");
  EXPECT_EQ(r->AvatarURL, "http://x/a.png");
  EXPECT_EQ(r->Sex, 0);
  EXPECT_EQ(r->UserFrom, 3);

  auto named = ParseAnswer(R"({"code":200,"data":{"uid":1,"nickname":"N","sex":1}})");
  ASSERT_TRUE(named.ok());
  EXPECT_EQ(SuccessResult(*named, 0)->NickName, "N");

  // A code-200 answer that names no player is refused.
  for (const char* body :
       {R"({"code":200})", R"({"code":200,"data":{}})", R"({"code":200,"data":null})"}) {
    auto x = ParseAnswer(body);
    ASSERT_TRUE(x.ok()) << body;
    EXPECT_FALSE(SuccessResult(*x, 0).ok()) << body;
  }
  for (const char* body :
       {R"({"code":200,"data":{"uid":"1"}})", R"({"code":200,"data":[]})", "nope"}) {
    auto x = ParseAnswer(body);
    ASSERT_FALSE(x.ok()) << body;
    EXPECT_EQ(x.error().Text().rfind("unmarshal error: ", 0), 0u);
  }
}

}  // namespace
}  // namespace brisend::tp::xiaomiweb
