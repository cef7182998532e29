// The Xiaomi session check: signature known answers (Python hmac), answer reading, accounts.
#include "internal/thirdparty/xiaomi/session_check.h"

#include <gtest/gtest.h>

namespace brisend::tp::xiaomi {
namespace {

TEST(XiaomiSession, SignedParams) {
  const EntityApp app{"2882303761517", "unused", "sec+/= t"};
  const StrMap p = SessionParams(app, "s b+c/d=e&f\xe4\xb8\xad", "100 1");
  ASSERT_EQ(p.size(), 4u);
  EXPECT_EQ(p.at("appId"), "2882303761517");
  EXPECT_EQ(p.at("session"), "s b+c/d=e&f\xe4\xb8\xad");  // raw: the transport escapes it
  EXPECT_EQ(p.at("signature"), "dffd3b365a06ca3a44fafbfc87008177ae3a643d");
}

TEST(XiaomiSession, Answers) {
  struct Case {
    const char* body;
    bool ok;
    int64_t code;
  };
  const Case cases[] = {
      {R"({"errcode":200,"errMsg":"ok"})", true, 200},
      {R"({"ERRCODE":1520})", true, 1520},
      {R"({"errcode":"200"})", false, 0},
      {R"([1])", false, 0},
      {"", false, 0},
  };
  for (const auto& c : cases) {
    auto r = ParseAnswer(c.body);
    ASSERT_EQ(r.ok(), c.ok) << c.body;
    if (r.ok())
      EXPECT_EQ(r->ErrCode, c.code);
    else
      EXPECT_EQ(r.error().Text().rfind("unmarshal error: ", 0), 0u);
  }
  // 1520 asks for a new authorisation where the channel knows it (xiaomi, gold), not in mih5.
  const std::tuple<int64_t, bool, const char*> refusals[] = {
      {1520, true, "return {status=1520,msg=\"登录失败，请重新授权\"}"},
      {1520, false, "return {status=120,msg=\"系统错误，请稍后重试120(CODE:1520)\"}"},
      {5, true, "return {status=120,msg=\"系统错误，请稍后重试120(CODE:5)\"}"},
  };
  for (const auto& [code, re, msg] : refusals) {
    auto [res, err] = CodeRefused(MiVerifyResult{code, "bad"}, "xiaomi", re);
    ASSERT_TRUE(res.has_value());
    EXPECT_EQ(res->Msg, msg);
    EXPECT_EQ(err.Text(), "xiaomi verify failed, code: " + std::to_string(code) + ", msg: bad");
  }
}

TEST(XiaomiSession, AccountAndHash) {
  thirdparty::Params p;
  p.Set("uid", "77");
  auto r = SuccessResult(p, 9);
  EXPECT_EQ(r.UserName, "xiaomi-77");
  EXPECT_EQ(r.OpenID, "77");
  EXPECT_EQ(r.NickName, "xiaomi-77");
  EXPECT_EQ(r.Sex, 1);
  EXPECT_EQ(r.UserFrom, 9);
  p.Set("nickname", "Nick");
  EXPECT_EQ(SuccessResult(p, 0).NickName, "Nick");

  EXPECT_EQ(SessionHashFields("s", "u", false), (HashFields{{"mi_session", "s"}, {"mi_uid", "u"}}));
  EXPECT_EQ(SessionHashFields("s", "u", true),
            (HashFields{{"mi_session", "s"}, {"miH5_session", "s"}, {"mi_uid", "u"}}));
}

}  // namespace
}  // namespace brisend::tp::xiaomi
