// Registration through the built brisend against the local platform: a code asked for over
// message 22 and read from the fake SMS gateway, a registration by phone, a login with the
// new account (message 17), and a registration by user name over "/loginbyother".
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "libs/pactline/des.h"
#include "tests/e2e/harness.h"

namespace {

using namespace std::chrono_literals;
using Bytes = std::vector<uint8_t>;

#define DUMP(run) "stdout:\n" << (run).proc->Output() << "\nstderr:\n" << (run).proc->Error()

// Message 22: key, one unread byte, the URI and its zero, the query.
pactline::Message OtherRequest(uint64_t key, const std::string& uri, const std::string& query) {
  Bytes b;
  for (int i = 0; i < 8; ++i) b.push_back(static_cast<uint8_t>(key >> (8 * i)));
  b.push_back(0);
  b.insert(b.end(), uri.begin(), uri.end());
  b.push_back(0);
  b.insert(b.end(), query.begin(), query.end());
  auto m = pactline::NewMessage(22);
  m.SetBody(b);
  return m;
}

// The reply text of message 23 (after key and 200, up to the zero byte).
std::string ReplyText(const pactline::Message& m, uint64_t key) {
  const Bytes& b = m.GetBody();
  if (b.size() < 13) return "<short>";
  uint64_t k = 0;
  for (int i = 7; i >= 0; --i) k = k << 8 | b[i];
  if (k != key || pactline::GetUint32(b, 8) != 200) return "<bad head>";
  std::string t(b.begin() + 12, b.end());
  if (!t.empty() && t.back() == '\0') t.pop_back();
  return t;
}

pactline::Message UserNameLogin(const std::array<uint8_t, 16>& connGuid, const std::u16string& pwd,
                                const std::u16string& name) {
  Bytes plain;
  for (const auto& part : {pwd, name}) {
    for (char16_t c : part) {
      plain.push_back(static_cast<uint8_t>(c));
      plain.push_back(static_cast<uint8_t>(c >> 8));
    }
    plain.insert(plain.end(), {0, 0});
  }
  plain.resize(64, 0);
  auto des = pactline::NewDes();
  auto c = des.Encrypt(plain, connGuid);
  c->resize(plain.size());
  Bytes body{9, 0, 0, 0, 1};
  body.insert(body.end(), c->begin(), c->end());
  auto m = pactline::NewMessage(17);
  m.SetBody(body);
  return m;
}

TEST(E2ERegister, CodeByMessage22RegisterByPhoneThenLogIn) {
  e2e::Instance run;
  ASSERT_TRUE(run.Start()) << DUMP(run);
  auto dial = run.DialTCP();
  ASSERT_TRUE(dial) << dial.error().Text();
  auto& c = *dial;
  ASSERT_FALSE(c->Send(testkit::HandshakeMsg({.appID = 1002, .channelID = 200})));
  auto hs = c->WaitFor(1);
  ASSERT_TRUE(hs);
  auto reply = testkit::ParseHandshakeReply(*hs);
  ASSERT_TRUE(reply && reply->result == 0);

  const std::string phone = "13800138000";
  ASSERT_FALSE(c->Send(OtherRequest(0x1122334455667788ull, "account/captcha", "phone=" + phone)));
  auto m = c->WaitFor(23);
  ASSERT_TRUE(m) << DUMP(run);
  EXPECT_EQ(ReplyText(*m, 0x1122334455667788ull),
            "return {status=0,msg=\"done\",data={interval=60,surplus=60}}")
      << DUMP(run);
  auto sms = run.platform->Sms().WaitMessage(phone);
  ASSERT_TRUE(sms) << DUMP(run);
  ASSERT_EQ(sms->code.size(), 4u);
  EXPECT_EQ(run.proc->Output().find(sms->code), std::string::npos);  // never logged

  ASSERT_FALSE(c->Send(OtherRequest(7, "account/register",
                                    "type=phone&username=" + phone +
                                        "&password=SECRET1&udid=dev-e2e&captcha=" + sms->code)));
  m = c->WaitFor(23);
  ASSERT_TRUE(m) << DUMP(run);
  EXPECT_EQ(ReplyText(*m, 7), "return {status=0,msg=\"注册成功\"}") << DUMP(run);
  EXPECT_EQ(run.platform->Registrations().Accounts(), 1u);

  // The same code again: used.
  ASSERT_FALSE(c->Send(OtherRequest(8, "account/register",
                                    "type=phone&username=" + phone +
                                        "&password=SECRET1&udid=dev-e2e&captcha=" + sms->code)));
  m = c->WaitFor(23);
  ASSERT_TRUE(m);
  EXPECT_EQ(ReplyText(*m, 8), "return {status=100,msg=\"短信验证码已被使用，请重新获取\"}");

  // Log in with the new account.
  ASSERT_FALSE(c->Send(UserNameLogin(reply->guid, u"SECRET1", u"13800138000")));
  m = c->WaitFor(3);
  ASSERT_TRUE(m) << DUMP(run);
  EXPECT_EQ(pactline::GetUint32(m->GetBody(), 16), 3000u);
  const std::string out = run.proc->Output() + run.proc->Error();
  EXPECT_EQ(out.find("SECRET1"), std::string::npos);
}

TEST(E2ERegister, ByUserNameOverHTTP) {
  e2e::Instance run;
  ASSERT_TRUE(run.Start()) << DUMP(run);
  nlohmann::json req{{"appid", 1002},
                     {"channelid", 200},
                     {"clienttype", 4},
                     {"uri", "account/register"},
                     {"value", "type=username&username=alice01&password=pw123456&udid=dev-h"}};
  std::string ans = e2e::Instance::HTTPBody(
      e2e::Instance::HTTPRequest(run.platform->Config().wsPort, "POST", "/loginbyother", req.dump()));
  EXPECT_EQ(ans, "return {status=0,msg=\"注册成功\"}") << DUMP(run);
  ans = e2e::Instance::HTTPBody(
      e2e::Instance::HTTPRequest(run.platform->Config().wsPort, "POST", "/loginbyother", req.dump()));
  EXPECT_EQ(ans, "return {status=100,msg=\"用户名已存在\"}");
  auto r = run.platform->Registrations().Requests();
  ASSERT_EQ(r.size(), 2u);
  EXPECT_EQ(r[0].name, "alice01");
  EXPECT_EQ(r[0].type, "username");
  EXPECT_EQ(r[0].devCode, "dev-h");
}

}  // namespace
