// The Baidu login-state check: signatures against Python's hashlib, content decoding.
#include "internal/thirdparty/baidu/login_state.h"

#include <gtest/gtest.h>

namespace brisend::tp::baidu {
namespace {

const EntityApp kApp{"123", "unused", "s3cret"};

TEST(BaiduLoginState, RequestSign) {
  const StrMap p = RequestParams(kApp, "tok en+/=&\xe4\xb8\xad");
  EXPECT_EQ(p.at("AppID"), "123");
  EXPECT_EQ(p.at("AccessToken"), "tok en+/=&\xe4\xb8\xad");
  EXPECT_EQ(p.at("Sign"), "11fcb7ebcf2e924434a15ca6dbd6ffe9");
}

TEST(BaiduLoginState, AnswerSignOverContentAsReceived) {
  VerifyLoginStateResult a;
  a.ResultCode = "1";
  a.Content = "%7B%22UID%22%3A%22u+1%22%7D";
  a.Sign = "3486a8eb5cdb5c5cb0aab6fe6f4996db";
  EXPECT_TRUE(AnswerSignOK(a, kApp));
  a.Sign = "3486A8EB5CDB5C5CB0AAB6FE6F4996DB";  // upper-case hex does not match
  EXPECT_FALSE(AnswerSignOK(a, kApp));
  a.Sign = "3486a8eb5cdb5c5cb0aab6fe6f4996db";
  a.Content = "{\"UID\":\"u 1\"}";  // the decoded content is not what was signed
  EXPECT_FALSE(AnswerSignOK(a, kApp));
}

TEST(BaiduLoginState, ContentText) {
  const std::tuple<const char*, bool, const char*> cases[] = {
      {"%7B%22UID%22%3A%22u+1%22%7D", false, "{\"UID\":\"u 1\"}"},
      {"%7B%zz", false, ""},                         // malformed escape
      {"eyJVSUQiOiI5In0", true, "{\"UID\":\"9\"}"},  // no "=" fill
      {"eyJVSUQiOiI5In0%3D", true, "{\"UID\":\"9\"}"},
      {"bm90IGpzb24=", true, "not json"},
  };
  for (const auto& [in, b64, want] : cases) EXPECT_EQ(ContentText(in, b64), want) << in;
}

}  // namespace
}  // namespace brisend::tp::baidu
