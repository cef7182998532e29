// Registration through the built brisend against the local platform: a code asked for over
// message 22 and read from the fake SMS gateway, a registration by phone, a login with the
// new account (message 17), a registration by user name over "/loginbyother", and the
// registration of a channel account the user server does not know.
#include <gtest/gtest.h>

#include "testkit/platform/channel/channel_answers.h"
#include "testkit/platform/core_answers.h"
#include "tests/e2e/harness.h"

namespace {

using namespace std::chrono_literals;

#define DUMP(run) "stdout:\n" << (run).proc->Output() << "\nstderr:\n" << (run).proc->Error()

// The reply text of message 23 with the key it echoed.
std::string ReplyText(const pactline::Message& m, uint64_t key) {
  auto r = testkit::ParseChannelLoginReply(m);
  if (!r || r->key != key || r->mark != 200) return "<bad reply>";
  return r->text;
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
  ASSERT_FALSE(c->Send(testkit::ChannelLoginMsg(0x1122334455667788ull, "account/captcha", "phone=" + phone)));
  auto m = c->WaitFor(23);
  ASSERT_TRUE(m) << DUMP(run);
  EXPECT_EQ(ReplyText(*m, 0x1122334455667788ull),
            "return {status=0,msg=\"done\",data={interval=60,surplus=60}}")
      << DUMP(run);
  auto sms = run.platform->Sms().WaitMessage(phone);
  ASSERT_TRUE(sms) << DUMP(run);
  ASSERT_EQ(sms->code.size(), 4u);
  // Never logged, neither as a text field nor as a parameter. (Four digits alone occur in
  // the times and numbers of any log, so only these forms are looked for.)
  for (const std::string& form : {"\"" + sms->code + "\"", "captcha=" + sms->code})
    EXPECT_EQ(run.proc->Output().find(form), std::string::npos) << form;

  ASSERT_FALSE(c->Send(testkit::ChannelLoginMsg(7, "account/register",
                                    "type=phone&username=" + phone +
                                        "&password=SECRET1&udid=dev-e2e&captcha=" + sms->code)));
  m = c->WaitFor(23);
  ASSERT_TRUE(m) << DUMP(run);
  EXPECT_EQ(ReplyText(*m, 7), "return {status=0,msg=\"注册成功\"}") << DUMP(run);
  EXPECT_EQ(run.platform->Registrations().Accounts(), 1u);

  // The same code again: used.
  ASSERT_FALSE(c->Send(testkit::ChannelLoginMsg(8, "account/register",
                                    "type=phone&username=" + phone +
                                        "&password=SECRET1&udid=dev-e2e&captcha=" + sms->code)));
  m = c->WaitFor(23);
  ASSERT_TRUE(m);
  EXPECT_EQ(ReplyText(*m, 8), "return {status=100,msg=\"短信验证码已被使用，请重新获取\"}");

  for (const std::string& form : {"\"" + sms->code + "\"", "captcha=" + sms->code})
    EXPECT_EQ((run.proc->Output() + run.proc->Error()).find(form), std::string::npos) << form;

  // Log in with the new account.
  ASSERT_FALSE(c->Send(testkit::UserNameLoginMsg(reply->guid, u"SECRET1", u"13800138000")));
  m = c->WaitFor(3);
  ASSERT_TRUE(m) << DUMP(run);
  EXPECT_EQ(pactline::GetUint32(m->GetBody(), 16), 3000u);
  const std::string out = run.proc->Output() + run.proc->Error();
  EXPECT_EQ(out.find("SECRET1"), std::string::npos);
}

TEST(E2ERegister, ByUserNameOverHTTP) {
  e2e::Instance run;
  ASSERT_TRUE(run.Start()) << DUMP(run);
  const std::string req = testkit::ChannelLoginJSON(
      "account/register", testkit::QueryText({{"type", "username"},
                                              {"username", "alice01"},
                                              {"password", "pw 12&34"},
                                              {"udid", "dev-h"}}));
  const uint16_t port = run.platform->Config().wsPort;
  std::string ans =
      e2e::Instance::HTTPBody(e2e::Instance::HTTPRequest(port, "POST", "/loginbyother", req));
  EXPECT_EQ(ans, "return {status=0,msg=\"注册成功\"}") << DUMP(run);
  ans = e2e::Instance::HTTPBody(e2e::Instance::HTTPRequest(port, "POST", "/loginbyother", req));
  EXPECT_EQ(ans, "return {status=100,msg=\"用户名已存在\"}");
  auto r = run.platform->Registrations().Requests();
  ASSERT_EQ(r.size(), 2u);
  EXPECT_EQ(r[0].name, "alice01");
  EXPECT_EQ(r[0].type, "username");
  EXPECT_EQ(r[0].devCode, "dev-h");
  const std::string out = run.proc->Output() + run.proc->Error();
  EXPECT_EQ(out.find("12&34"), std::string::npos);
  EXPECT_EQ(out.find("12%2634"), std::string::npos);
}

// A channel login whose account the user server does not know: registered at the database
// server (20503), then logged in again.
TEST(E2ERegister, ChannelLoginRegistersAnUnknownAccount) {
  e2e::Instance run;
  testkit::CoreAnswers core(run.platform->Parent());
  testkit::ServeChannelLogin(core);
  core.Script(testkit::kChannelLoginRequest, {.body = testkit::LoginByOtherReply{.result = 1}.Encode()});
  ASSERT_TRUE(run.Start()) << DUMP(run);
  auto dial = run.DialTCP();
  ASSERT_TRUE(dial) << dial.error().Text();
  auto& c = *dial;
  ASSERT_FALSE(c->Send(testkit::HandshakeMsg({.appID = 1002, .channelID = 200})));
  ASSERT_TRUE(c->WaitFor(1));
  // A first segment whose channel key is the parameter "type" (a trust-family key).
  ASSERT_FALSE(c->Send(testkit::ChannelLoginMsg(9, "tpboi85cw/login",
                                                "type=facebook&fid=newcomer&udid=dev-c&city=sz")));
  auto m = c->WaitFor(23);
  ASSERT_TRUE(m) << DUMP(run);
  const std::string t = ReplyText(*m, 9);
  EXPECT_EQ(t.rfind("return {status=0,", 0), 0u) << t << DUMP(run);
  auto r = run.platform->Registrations().Requests();
  ASSERT_EQ(r.size(), 1u) << DUMP(run);
  EXPECT_EQ(r[0].name, "fb-newcomer");
  EXPECT_EQ(r[0].openID, "newcomer");
  EXPECT_EQ(r[0].type, "facebook");
  EXPECT_EQ(r[0].devCode, "dev-c");
  EXPECT_EQ(r[0].city, "sz");
  EXPECT_EQ(r[0].ip, "127.0.0.1");
  EXPECT_EQ(run.platform->Parent().Count(testkit::kChannelLoginRequest), 2u);
}

}  // namespace
