// SMS codes against a real redis-server: the limits and their expiry, the check of a code,
// concurrent requests and checks, the gateway and store failures.
#include "fixture.h"
#include "testkit/smsgateway/sms_gateway.h"

namespace brisend::other::testing {
namespace {

constexpr const char* kPhone = "13800138000";
const std::string kDone60 = "return {status=0,msg=\"done\",data={interval=60,surplus=60}}";

class Sms : public Fixture {
 protected:
  ReplyText Ask(const std::string& phone = kPhone) { return Run(Captcha(phone)); }
  ReplyText Check(const std::string& code, const std::string& phone = kPhone) {
    return Run(verifySMS(phone, code));
  }
  std::int64_t Len(const std::string& key) {
    return Run([](auto rc, std::string k) -> asio::awaitable<std::int64_t> {
      auto n = co_await rc->LLen(k);
      co_return n ? *n : -1;
    }(rc, key));
  }
  std::int64_t TTL(const std::string& key) {
    return Run([](auto rc, std::string k) -> asio::awaitable<std::int64_t> {
      auto n = co_await rc->TTL(k);
      co_return n ? *n : -99;
    }(rc, key));
  }
};

TEST_F(Sms, IntervalSurplusAndTheSuccessForm) {
  ReplyText r = Ask();
  EXPECT_EQ(r.first, kDone60);
  EXPECT_FALSE(r.second) << r.second.Text();
  ASSERT_EQ(Sent().size(), 1u);
  EXPECT_EQ(Sent()[0].second, "0427");
  // The code never appears in the reply.
  EXPECT_EQ(r.first.find("0427"), std::string::npos);

  Advance(59s);
  r = Ask();
  EXPECT_EQ(r.first, "return {status=301,msg=\"请不要重复发送\",data={interval=60,surplus=1}}");
  EXPECT_EQ(r.second.Text(), "repeat");
  Advance(1s);  // surplus 0 is not too early
  EXPECT_EQ(Ask().first, kDone60);
  EXPECT_EQ(Sent().size(), 2u);
  EXPECT_EQ(Len("sms:data:13800138000"), 2);
}

TEST_F(Sms, TenMinuteAndDailyLimits) {
  opt.SMSOpt = configs::EntitySMS{300, 0, 5, 3};
  Apply();
  for (int i = 0; i < 3; ++i) {
    EXPECT_FALSE(Ask().second) << i;
    Advance(1s);
  }
  // The third-newest code is 3 s old.
  ReplyText r = Ask();
  EXPECT_EQ(r.first, "return {status=120,msg=\"验证码获取过于频繁，请您稍后再试\"}");
  EXPECT_EQ(r.second.Text(), "too often");
  Advance(597s);  // the third-newest code is 600 s old: still too often
  EXPECT_EQ(Ask().second.Text(), "too often");
  Advance(1s);
  EXPECT_FALSE(Ask().second);
  Advance(700s);
  EXPECT_FALSE(Ask().second);  // five codes today
  Advance(700s);
  r = Ask();
  EXPECT_EQ(r.first, "return {status=120,msg=\"本日验证码获取次数已达上限，请明日再试\"}");
  EXPECT_EQ(r.second.Text(), "daily limit");
  EXPECT_EQ(Sent().size(), 5u);

  // ten_min_limit 0 never refuses; daily_limit 0 refuses every request.
  opt.SMSOpt = configs::EntitySMS{300, 0, 100, 0};
  Apply();
  for (int i = 0; i < 6; ++i) EXPECT_FALSE(Ask("13900139000").second) << i;
  opt.SMSOpt = configs::EntitySMS{300, 0, 0, 0};
  Apply();
  EXPECT_EQ(Ask("13700137000").second.Text(), "daily limit");
}

TEST_F(Sms, TheDayEndsAtLocalMidnight) {
  SetNow(LocalTime(2026, 6, 1, 23, 0, 0));
  EXPECT_FALSE(Ask().second);
  const auto ttl = TTL("sms:data:13800138000");
  EXPECT_GE(ttl, 3598);
  EXPECT_LE(ttl, 3599);
  // A later push keeps the first expiry (re-armed it would be 120 s shorter).
  Advance(120s);
  EXPECT_FALSE(Ask().second);
  EXPECT_GE(TTL("sms:data:13800138000"), 3598);
  // The used-code hash is armed to the end of the day at each use.
  EXPECT_FALSE(Check("0427").second);
  EXPECT_GE(TTL("sms:stat:13800138000"), 3478);
  EXPECT_LE(TTL("sms:stat:13800138000"), 3479);

  // A code issued at 23:59:59 starts a list that is gone at once.
  SetNow(LocalTime(2026, 6, 1, 23, 59, 59));
  EXPECT_EQ(Ask("13900139000").first, kDone60);
  EXPECT_EQ(Len("sms:data:13900139000"), 0);
}

TEST_F(Sms, CheckingACode) {
  opt.SMSOpt->TenMinLimit = 0;
  Apply();
  EXPECT_EQ(Check("0427").first, std::string(kReplyStatus120));  // no code issued
  EXPECT_FALSE(Ask().second);
  Advance(61s);
  nextCode = 9;
  EXPECT_FALSE(Ask().second);  // newest code 0009

  struct Case {
    std::string code;
    std::string text;
    std::string err;
  } cases[] = {
      {"0427", "return {status=100,msg=\"短信验证码错误，请重新输入\"}", "code is wrong"},  // older
      {"12a4", "return {status=100,msg=\"短信验证码错误，请重新输入\"}", "code is wrong"},
      {"009", "return {status=100,msg=\"短信验证码错误，请重新输入\"}", "code is wrong"},
      {"0009", "", ""},
      {"0009", "return {status=100,msg=\"短信验证码已被使用，请重新获取\"}", "code is used"},
  };
  for (const auto& c : cases) {
    ReplyText r = Check(c.code);
    EXPECT_EQ(r.first, c.text) << c.code;
    EXPECT_EQ(r.second.Text(), c.err) << c.code;
  }

  // Expiry: valid for `expire` seconds after issue.
  Advance(61s);
  nextCode = 1234;
  EXPECT_FALSE(Ask().second);
  Advance(300s);
  EXPECT_FALSE(Check("1234").second);
  Advance(61s);
  nextCode = 4321;
  EXPECT_FALSE(Ask().second);
  Advance(301s);
  ReplyText r = Check("4321");
  EXPECT_EQ(r.first, "return {status=100,msg=\"短信验证码已过期，请重新获取\"}");
  EXPECT_EQ(r.second.Text(), "code is expired");
}

TEST_F(Sms, ACodeDiesAfterFiveWrongTries) {
  EXPECT_FALSE(Ask().second);
  for (int i = 0; i < kMaxWrongTries; ++i) EXPECT_EQ(Check("1111").second.Text(), "code is wrong") << i;
  ReplyText r = Check("0427");
  EXPECT_EQ(r.first, "return {status=100,msg=\"短信验证码已过期，请重新获取\"}");
  EXPECT_EQ(r.second.Text(), "code has too many wrong tries");
  // A new code starts afresh, even with the same digits.
  Advance(61s);
  EXPECT_FALSE(Ask().second);
  EXPECT_FALSE(Check("0427").second);
}

TEST_F(Sms, RacingChecksAcceptACodeOnce) {
  EXPECT_FALSE(Ask().second);
  constexpr int kN = 16;
  std::vector<std::future<ReplyText>> futs;
  for (int i = 0; i < kN; ++i)
    futs.push_back(asio::co_spawn(ioc, verifySMS(kPhone, "0427"), asio::use_future));
  int accepted = 0, used = 0;
  for (auto& f : futs) {
    ReplyText r = f.get();
    if (!r.second) ++accepted;
    if (r.second.Text() == "code is used") ++used;
  }
  EXPECT_EQ(accepted, 1);
  EXPECT_EQ(used, kN - 1);
}

TEST_F(Sms, RacingRequestsSendOneCode) {
  constexpr int kN = 16;
  std::vector<std::future<ReplyText>> futs;
  for (int i = 0; i < kN; ++i)
    futs.push_back(asio::co_spawn(ioc, Captcha(kPhone), asio::use_future));
  int done = 0, repeat = 0;
  for (auto& f : futs) {
    ReplyText r = f.get();
    if (!r.second) ++done;
    if (r.second.Text() == "repeat") ++repeat;
  }
  EXPECT_EQ(done, 1);
  EXPECT_EQ(repeat, kN - 1);
  EXPECT_EQ(Sent().size(), 1u);
  EXPECT_EQ(Len("sms:data:13800138000"), 1);
}

TEST_F(Sms, AFailedSendKeepsNoCode) {
  failSend = true;
  ReplyText r = Ask();
  EXPECT_EQ(r.first, "return {status=120,msg=\"获取验证码失败\"}");
  EXPECT_EQ(r.second.Text(), "gateway down");
  EXPECT_EQ(Len("sms:data:13800138000"), 0);
  EXPECT_EQ(Check("0427").first, std::string(kReplyStatus120));
  failSend = false;
  EXPECT_EQ(Ask().first, kDone60);  // not counted as a code: no "repeat"
}

TEST_F(Sms, BadInputAndMissingSettings) {
  struct Case {
    std::string phone, text, err;
  } cases[] = {
      {"", "return {status=119,msg=\"手机号码不能为空\"}", "param(phone) is required"},
      {"1380013800", "return {status=120,msg=\"手机号码格式错误120\"}", "bad phone number"},
      {"138001380001", "return {status=120,msg=\"手机号码格式错误120\"}", "bad phone number"},
      {"a13800138000", "return {status=120,msg=\"手机号码格式错误120\"}", "bad phone number"},
      {"13800138000 ", "return {status=120,msg=\"手机号码格式错误120\"}", "bad phone number"},
      {"16200138000", "return {status=120,msg=\"手机号码格式错误120\"}", "bad phone number"},
      {"12300138000", "return {status=120,msg=\"手机号码格式错误120\"}", "bad phone number"},
  };
  for (const auto& c : cases) {
    ReplyText r = Ask(c.phone);
    EXPECT_EQ(r.first, c.text) << c.phone;
    EXPECT_EQ(r.second.Text(), c.err) << c.phone;
  }
  EXPECT_TRUE(Sent().empty());

  opt.SMSOpt.reset();
  Apply();
  EXPECT_EQ(Ask().first, "return {status=120,msg=\"获取验证码失败\"}");
  EXPECT_EQ(Check("0427").first, std::string(kReplyStatus120));
}

TEST_F(Sms, StoreOutage) {
  EXPECT_FALSE(Ask().second);
  redis.Stop();
  ReplyText r = Ask("13900139000");
  EXPECT_EQ(r.first, "return {status=120,msg=\"获取验证码失败\"}");
  EXPECT_TRUE(r.second);
  r = Check("0427");
  EXPECT_EQ(r.first, std::string(kReplyStatus120));
  EXPECT_TRUE(r.second);
  EXPECT_EQ(Sent().size(), 1u);  // nothing sent while the store is down
}

TEST_F(Sms, ThroughTheGateway) {
  testkit::FakeSmsGateway gw({.key = "app-key", .secret = "app-secret"});
  opt.AlidayuOpt = configs::EntityAlidayu{"app-key", "app-secret", "游戏", "SMS_42", "签名",
                                          gw.Endpoint()};
  Apply();
  SMSDeps sd;
  sd.store = store.get();
  sd.now = [this] { return Now(); };
  SetSMSDeps(sd);  // the real gateway client and random codes

  EXPECT_EQ(Ask().first, kDone60);
  auto m = gw.WaitMessage(kPhone);
  ASSERT_TRUE(m);
  EXPECT_EQ(m->templateCode, "SMS_42");
  EXPECT_EQ(m->signName, "签名");
  EXPECT_EQ(m->param, "{\"code\":\"" + m->code + "\",\"product\":\"游戏\"}");
  ASSERT_EQ(m->code.size(), 4u);
  EXPECT_EQ(gw.BadRequests(), 0u);
  EXPECT_FALSE(Check(m->code).second);

  // A refusal by the gateway: the failure text, its answer as the error, nothing kept.
  gw.Script({testkit::SmsAnswer::Kind::Refuse});
  ReplyText r = Ask("13900139000");
  EXPECT_EQ(r.first, "return {status=120,msg=\"获取验证码失败\"}");
  EXPECT_NE(r.second.Text().find("isv.BUSINESS_LIMIT_CONTROL"), std::string::npos);
  EXPECT_EQ(r.second.Text().find("app-secret"), std::string::npos);
  EXPECT_EQ(Len("sms:data:13900139000"), 0);

  // Without the section no SMS goes out.
  opt.AlidayuOpt.reset();
  Apply();
  r = Ask("13700137000");
  EXPECT_EQ(r.first, "return {status=120,msg=\"获取验证码失败\"}");
  EXPECT_EQ(gw.Messages().size(), 1u);
}

}  // namespace
}  // namespace brisend::other::testing
