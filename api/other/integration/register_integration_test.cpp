// Both registrations against the fake database server on a real parent link, the per-IP
// limits on a real redis-server, the WeChat risk lookup against a local HTTP server.
#include "fixture.h"
#include "api/username/username.h"
#include "libs/badwords/badwords.h"
#include "testkit/httpstub/httpstub.h"

namespace brisend::other::testing {
namespace {

constexpr const char* kPhone = "13800138000";
constexpr std::uint32_t kIP = 0x0A010203;  // 10.1.2.3
const std::string kOK = "return {status=0,msg=\"注册成功\"}";

// The word dictionary {badword}, loaded once for the process.
void LoadDictionary() {
  static testkit::HttpStub* dict = [] {
    auto* s = new testkit::HttpStub();
    s->Set("/dict", {.status = 200, .headers = {{"Content-MD5", "x"}}, .body = "badword\n"});
    badwords::Config c = badwords::DefaultConfig(2);
    c.CheckInterval = 0;
    c.SetDictURL(s->URL("/dict"));
    EXPECT_FALSE(badwords::Init(c));
    return s;
  }();
  (void)dict;
}

class Registration : public Fixture {
 protected:
  Registration() { LoadDictionary(); }

  ReplyText Reg(std::vector<std::pair<std::string, std::string>> kv,
                server::NodeContextPtr node = nullptr) {
    thirdparty::Params p = ParamsOf(std::move(kv), node);
    return Run(Register(p));
  }
  ReplyText TP(thirdparty::Result& r, std::vector<std::pair<std::string, std::string>> kv,
               server::NodeContextPtr node = nullptr) {
    thirdparty::Params p = ParamsOf(std::move(kv), node);
    return Run(tpRegister(p, r));
  }
  std::string IPCount(std::uint32_t ip = kIP) {
    return Run([](auto rc, std::uint32_t ip) -> asio::awaitable<std::string> {
      auto v = co_await rc->HGet("regusers", std::to_string(ip));
      co_return v ? *v : std::string("none");
    }(rc, ip));
  }
  static std::vector<std::pair<std::string, std::string>> UserParams(std::string name) {
    return {{"type", "username"}, {"username", std::move(name)}, {"password", "pw123456"},
            {"udid", "dev-9"}};
  }
};

TEST_F(Registration, ByPhoneWithItsCode) {
  ASSERT_FALSE(Run(Captcha(kPhone)).second);
  ReplyText r = Reg({{"type", " phone "},
                     {"username", kPhone},
                     {"password", "Secret1"},
                     {"udid", "dev-9"},
                     {"city", "杭州"},
                     {"captcha", "0427"}});
  EXPECT_EQ(r.first, kOK);
  EXPECT_FALSE(r.second) << r.second.Text();

  auto sent = parent.WaitMessage(testkit::kRegisterRequest);
  ASSERT_TRUE(sent && sent->GetRoute());
  EXPECT_EQ(sent->GetRoute()->FromServer, 7);
  EXPECT_EQ(sent->GetRoute()->ToServer, 0);
  EXPECT_EQ(sent->GetRoute()->ServerType, consts::ServerTypeDatabase);
  ASSERT_EQ(answers.Requests().size(), 1u);
  const testkit::RegisterRequest q = answers.Requests()[0];
  EXPECT_EQ(q.version, 0);
  EXPECT_EQ(q.spreadID, 0u);
  EXPECT_EQ(q.appID, 1002u);
  EXPECT_EQ(q.channelID, 200u);
  EXPECT_EQ(q.clientType, 0x4024);
  EXPECT_EQ(q.userFrom, 2);  // "brand"
  const std::string nick = LowerText(Md5Prefix12(kPhone));
  EXPECT_EQ(q.nickname, std::u16string(nick.begin(), nick.end()));
  EXPECT_EQ(q.name, kPhone);
  // Upper-cased before hashing: "secret1" registers the same digest.
  EXPECT_EQ(q.password, username::PasswordDigest("SECRET1", 2));
  EXPECT_EQ(q.devCode, "dev-9");
  EXPECT_EQ(q.ip, "");
  EXPECT_EQ(q.sex, 0);
  EXPECT_EQ(q.unionID, "");
  EXPECT_EQ(q.openID, "");
  EXPECT_TRUE(q.gifts.empty());
  EXPECT_EQ(q.type, "phone");
  EXPECT_EQ(q.city, "杭州");

  // The code is used now; the database server's refusal of a later try leaves it used too.
  r = Reg({{"type", "phone"}, {"username", kPhone}, {"password", "x"}, {"udid", "d"},
           {"captcha", "0427"}});
  EXPECT_EQ(r.second.Text(), "code is used");
  EXPECT_EQ(answers.Requests().size(), 1u);
}

TEST_F(Registration, RefusalsBeforeAnythingIsSent) {
  struct Case {
    std::vector<std::pair<std::string, std::string>> kv;
    std::string text, err;
  } cases[] = {
      {{{"type", "   "}, {"username", "alice"}, {"password", "p"}, {"udid", "d"}},
       std::string(kReplyStatus120), "param(type) is required"},
      {{{"type", "username"}, {"username", "  "}, {"password", "p"}, {"udid", "d"}},
       "return {status=119,msg=\"用户名不能为空\"}", "param(username) is required"},
      {{{"type", "username"}, {"username", "alice"}, {"udid", "d"}},
       "return {status=119,msg=\"密码不能为空\"}", "param(password) is required"},
      {{{"type", "username"}, {"username", "alice"}, {"password", "p"}},
       "return {status=119,msg=\"设备码不能为空\"}", "param(udid) is required"},
      {{{"type", "username"}, {"username", "mybadwordname"}, {"password", "p"}, {"udid", "d"}},
       "return {status=10000,msg=\"用户名非法, 包含敏感词badword\"}", "param(username) is invalid"},
      {{{"type", "username"}, {"username", kPhone}, {"password", "p"}, {"udid", "d"}},
       "return {status=119,msg=\"不允许使用手机号码作为用户名\"}", "can't use phone number as username"},
      {{{"type", "phone"}, {"username", "alice"}, {"password", "p"}, {"udid", "d"}},
       "return {status=1,msg=\"手机号码格式错误1\"}", "bad phone number"},
      {{{"type", "email"}, {"username", "alice"}, {"password", "p"}, {"udid", "d"}},
       "return {status=1,msg=\"手机号码格式错误1\"}", "bad phone number"},
      {{{"type", "phone"}, {"username", "x13800138000"}, {"password", "p"}, {"udid", "d"}},
       "return {status=1,msg=\"手机号码格式错误1\"}", "bad phone number"},
      {{{"type", "aliphone"}, {"username", kPhone}, {"password", "p"}, {"udid", "d"}},
       "return {status=1,msg=\"手机号码格式错误1\"}", "phone token check not available"},
      {{{"type", "phone"}, {"username", kPhone}, {"password", "p"}, {"udid", "d"}, {"captcha", "12"}},
       "return {status=100,msg=\"短信验证码错误，请重新输入\"}", "code is wrong"},
      {{{"type", "phone"}, {"username", kPhone}, {"password", "p"}, {"udid", "d"}, {"captcha", "1234"}},
       std::string(kReplyStatus120), "redis: nil"},
  };
  for (const auto& c : cases) {
    ReplyText r = Reg(c.kv);
    EXPECT_EQ(r.first, c.text) << c.err;
    EXPECT_EQ(r.second.Text(), c.err);
  }
  EXPECT_TRUE(answers.Requests().empty());

  // With the setting, dictionary words in user names are not checked.
  opt.SkipUsernameRegBWC = true;
  Apply();
  EXPECT_EQ(Reg(UserParams("mybadwordname")).first, kOK);
}

TEST_F(Registration, AliphoneNeedsAPhoneTokenForTheNumber) {
  SetPhoneTokenOpener([](std::string token) -> asio::awaitable<::utils::Result<std::string>> {
    if (token == "sealed-138") co_return std::string(kPhone);
    co_return ::utils::Error("message authentication failed");
  });
  auto params = [](std::string token) {
    std::vector<std::pair<std::string, std::string>> kv{
        {"type", "aliphone"}, {"username", kPhone}, {"password", "p"}, {"udid", "d"}};
    if (!token.empty()) kv.emplace_back("openid", token);
    return kv;
  };
  EXPECT_EQ(Reg(params("")).second.Text(), "phone token is required");
  EXPECT_EQ(Reg(params("forged")).second.Text(), "phone token: message authentication failed");
  SetPhoneTokenOpener([](std::string) -> asio::awaitable<::utils::Result<std::string>> {
    co_return std::string("13900139000");
  });
  EXPECT_EQ(Reg(params("sealed-139")).second.Text(), "phone token is for another number");
  EXPECT_TRUE(answers.Requests().empty());
  SetPhoneTokenOpener([](std::string) -> asio::awaitable<::utils::Result<std::string>> {
    co_return std::string(kPhone);
  });
  EXPECT_EQ(Reg(params("sealed-138")).first, kOK);
  ASSERT_EQ(answers.Requests().size(), 1u);
  EXPECT_EQ(answers.Requests()[0].type, "aliphone");
}

TEST_F(Registration, DatabaseAnswersNicknamesAndGifts) {
  opt.RegGive = configs::EntityRegGive{{{1001, 5}, {1002, -3}}, {}};
  Apply();
  auto kv = UserParams("alice");
  kv.emplace_back("nickname", "ABCdefghij");
  EXPECT_EQ(Reg(kv).first, kOK);
  auto q = answers.Requests().back();
  EXPECT_EQ(q.nickname, u"abc*ghij");
  ASSERT_EQ(q.gifts.size(), 2u);
  EXPECT_EQ(q.gifts[0].propID, 1001u);
  EXPECT_EQ(q.gifts[1].propCount, -3);
  EXPECT_EQ(q.type, "username");

  // The pair disabled, or brand KQ with type "username": no gifts.
  opt.RegGive->Disable = {"1002_200"};
  Apply();
  EXPECT_EQ(Reg(UserParams("bob")).first, kOK);
  EXPECT_TRUE(answers.Requests().back().gifts.empty());
  opt.RegGive->Disable.clear();
  opt.Brand->ID = configs::BrandKQ;
  Apply();
  EXPECT_EQ(Reg(UserParams("carl")).first, kOK);
  EXPECT_TRUE(answers.Requests().back().gifts.empty());

  struct Case {
    testkit::RegisterScript s;
    std::string text, err;
  } cases[] = {
      {{testkit::RegisterScript::Kind::Reply, 1}, "return {status=100,msg=\"用户名已存在\"}", "username exist"},
      {{testkit::RegisterScript::Kind::Reply, 2}, "return {status=100,msg=\"昵称不合法\"}", "nickname exist"},
      {{testkit::RegisterScript::Kind::Reply, 3}, "return {status=100,msg=\"推荐人不存在\"}", "spreader not exist"},
      {{testkit::RegisterScript::Kind::Reply, 254},
       "return {status=-2,msg=\"您已注册多个id, 已停止您的注册功能\"}", "two many accounts for the same device"},
      {{testkit::RegisterScript::Kind::Reply, 9}, std::string(kReplyStatus120), "unknown"},
      {{testkit::RegisterScript::Kind::Short, 0}, std::string(kReplyStatus120), "bad message"},
  };
  for (const auto& c : cases) {
    answers.Script(c.s);
    ReplyText r = Reg(UserParams("dave"));
    EXPECT_EQ(r.first, c.text) << c.err;
    EXPECT_EQ(r.second.Text(), c.err);
  }
  // The fake's own rule: a taken name is result 1.
  EXPECT_EQ(Reg(UserParams("alice")).second.Text(), "username exist");
}

TEST_F(Registration, WaitsEndOnlyByReplyOrTimerAndSendFailures) {
  // The account registration ignores the connection's end; the channel one does not.
  auto node = Node(kIP, true);
  done->Set();
  answers.Script({testkit::RegisterScript::Kind::NoReply});
  ReplyText r = Reg(UserParams("erin"), node);
  EXPECT_EQ(r.first, std::string(kReplyStatus120));
  EXPECT_EQ(r.second.Text(), "timeout");

  thirdparty::Result res{.UserName = "qq-1", .OpenID = "o", .UserFrom = 4};
  answers.Script({testkit::RegisterScript::Kind::NoReply});
  auto node2 = Node(kIP, true);
  auto d2 = done;
  std::thread closer([&] {
    parent.WaitMessage(testkit::kRegisterRequest, 1);
    d2->Set();
  });
  const auto start = std::chrono::steady_clock::now();
  r = TP(res, {{"type", "qq"}}, node2);
  closer.join();
  EXPECT_EQ(r.first, std::string(kReplyStatus120));
  EXPECT_EQ(r.second.Text(), "canceled by peer");
  EXPECT_LT(std::chrono::steady_clock::now() - start, 2s);

  answers.Script({testkit::RegisterScript::Kind::NoReply});
  r = TP(res, {{"type", "qq"}});
  EXPECT_EQ(r.second.Text(), "timeout");

  // No parent link: the send fails.
  roundtrip::Upstream none = up;
  none.parent = [] { return pactline::SocketPtr{}; };
  RegisterDeps rd;
  rd.upstream = &none;
  rd.ipBlocker = [this] { return ipb.get(); };
  SetRegisterDeps(rd);
  r = Reg(UserParams("fred"));
  EXPECT_EQ(r.first, "return {status=100,msg=\"系统错误，请稍后重试100\"}");
  EXPECT_EQ(r.second.Text(), "send to parent: parent link is offline");
  r = TP(res, {{"type", "qq"}});
  EXPECT_EQ(r.first, std::string(kReplyStatus120));
  EXPECT_EQ(r.second.Text(), "send to parent: parent link is offline");
}

TEST_F(Registration, PerIPLimits) {
  const std::int64_t nowUnix = std::chrono::system_clock::to_time_t(Now());
  opt.RegBlockIPs.BlockedUntil = {{kIP, nowUnix + 100}, {kIP + 1, nowUnix - 1}};
  Apply();
  ReplyText r = Reg(UserParams("gina"));
  EXPECT_EQ(r.first, "return {status=10000,code=\"EU_IP_RESTRICTION_HC\",msg=\"注册限制\"}");
  EXPECT_EQ(r.second.Text(), "EU_IP_RESTRICTION_HC");
  EXPECT_EQ(Reg(UserParams("gina"), Node(kIP + 1)).first, kOK);  // its time has passed

  opt.RegBlockIPs = {{}, 2};
  Apply();
  // A refused registration still counts; at the limit the counter is not raised.
  EXPECT_EQ(Reg(UserParams("")).second.Text(), "param(username) is required");
  thirdparty::Result res{.UserName = "qq-2", .OpenID = "o", .UserFrom = 4};
  EXPECT_FALSE(TP(res, {{"type", "qq"}}).second);
  EXPECT_EQ(IPCount(), "2");
  r = Reg(UserParams("hank"));
  EXPECT_EQ(r.first, "return {status=10000,code=\"EU_IP_RESTRICTION_DAY\",msg=\"注册限制\"}");
  EXPECT_EQ(r.second.Text(), "EU_IP_RESTRICTION_DAY");
  EXPECT_EQ(TP(res, {{"type", "qq"}}).second.Text(), "EU_IP_RESTRICTION_DAY");
  EXPECT_EQ(IPCount(), "2");

  // Concurrent registrations from one address (each on a connection of its own) never pass
  // the limit together.
  opt.RegBlockIPs = {{}, 3};
  Apply();
  std::vector<std::future<ReplyText>> futs;
  std::vector<thirdparty::Params> ps;
  for (int i = 0; i < 8; ++i) ps.push_back(ParamsOf(UserParams("racer" + std::to_string(i)),
                                                  Node(kIP + 9, false, static_cast<std::uint8_t>(i + 1))));
  for (auto& p : ps) futs.push_back(asio::co_spawn(ioc, Register(p), asio::use_future));
  int ok = 0;
  for (auto& f : futs) ok += f.get().first == kOK;
  EXPECT_EQ(ok, 3);
  EXPECT_EQ(IPCount(kIP + 9), "3");

  redis.Stop();
  r = Reg(UserParams("ivan"));
  EXPECT_EQ(r.first.rfind("return {status=20000,code=\"ES_IP_RESTRICTION\",msg=\"系统错误(S), 请稍后重试.\",detail=", 0), 0u)
      << r.first;
  EXPECT_TRUE(r.second);
}

TEST_F(Registration, ChannelRegistration) {
  opt.RegGive = configs::EntityRegGive{{{1001, 5}}, {}};
  Apply();
  thirdparty::Result res{.UserName = "qq0123", .OpenID = "oid-1", .UnionID = "uid-1",
                         .UserFrom = 4, .Sex = -1, .NickName = "Tom13912345678"};
  ReplyText r = TP(res, {{"type", "qq"}, {"udid", "u-1"}, {"min_from", "share"}, {"city", "c"}});
  EXPECT_EQ(r.first, "");
  EXPECT_FALSE(r.second) << r.second.Text();
  EXPECT_EQ(res.NickName, "Tom" + Md5Prefix12("oid-1"));  // upper-case form kept
  auto q = answers.Requests().back();
  const std::string nick = "tom" + LowerText(Md5Prefix12("oid-1"));
  EXPECT_EQ(q.nickname, std::u16string(nick.begin(), nick.end()));
  EXPECT_EQ(q.version, 0x0102030405060708);
  EXPECT_EQ(q.clientType, 0x4024);
  EXPECT_EQ(q.userFrom, 4);
  EXPECT_EQ(q.name, "qq0123");
  EXPECT_EQ(q.devCode, "u-1");
  EXPECT_EQ(q.ip, "10.1.2.3");
  EXPECT_EQ(q.sex, 1);
  EXPECT_EQ(q.password, (std::array<std::uint8_t, 16>{}));
  EXPECT_EQ(q.unionID, "uid-1");
  EXPECT_EQ(q.openID, "oid-1");
  ASSERT_EQ(q.gifts.size(), 1u);
  EXPECT_EQ(q.source, "share");
  EXPECT_EQ(q.type, "qq");
  EXPECT_EQ(q.city, "c");

  // No gifts for user-from 21 and 22; sex 2 is female; "wechat_login_type" 1 makes it male.
  res = {.UserName = "x21", .UserFrom = 21, .Sex = 2, .NickName = "0"};
  EXPECT_FALSE(TP(res, {{"type", "x"}}).second);
  q = answers.Requests().back();
  EXPECT_TRUE(q.gifts.empty());
  EXPECT_EQ(q.sex, 0);
  const std::string stamp = Md5Prefix12(std::to_string(std::chrono::system_clock::to_time_t(Now())));
  EXPECT_EQ(res.NickName, stamp);
  res = {.UserName = "x22", .UserFrom = 4, .Sex = 2, .NickName = ""};
  EXPECT_FALSE(TP(res, {{"type", "x"}, {"wechat_login_type", "1"}, {"wechat_login_from", "2"}}).second);
  EXPECT_EQ(answers.Requests().back().sex, 1);
  EXPECT_EQ(res.NickName, "");  // mini-game logins keep an empty nickname

  struct Case {
    testkit::RegisterScript s;
    std::string text, err;
  } cases[] = {
      {{testkit::RegisterScript::Kind::Reply, 1}, std::string(kReplyStatus120), "bad username"},
      {{testkit::RegisterScript::Kind::Reply, 2}, std::string(kReplyStatus120), "bad nickname"},
      {{testkit::RegisterScript::Kind::Reply, 3}, std::string(kReplyStatus120), "bad spreader"},
      {{testkit::RegisterScript::Kind::Reply, 254},
       "return {status=-2,msg=\"您已注册多个id, 已停止您的注册功能\"}", "two many accounts for the same device"},
      {{testkit::RegisterScript::Kind::Reply, 7}, std::string(kReplyStatus120), "7 from database server"},
      {{testkit::RegisterScript::Kind::Short, 0}, std::string(kReplyStatus120), "bad message"},
  };
  for (const auto& c : cases) {
    answers.Script(c.s);
    res = {.UserName = "qq-case", .UserFrom = 4};
    ReplyText rr = TP(res, {{"type", "qq"}});
    EXPECT_EQ(rr.first, c.text) << c.err;
    EXPECT_EQ(rr.second.Text(), c.err);
  }

  // A blocked channel refuses after the address was counted.
  opt.TPRegBlockChanns = {{200, true}};
  opt.RegBlockIPs = {{}, 10};
  Apply();
  res = {.UserName = "qq-blocked", .UserFrom = 4};
  auto node = Node();
  r = TP(res, {{"type", "qq"}}, node);
  EXPECT_EQ(r.first, "return {status=10000,msg=\"注册限制, 错误码 " + std::to_string(node->GUID.Int()) + "\"}");
  EXPECT_EQ(r.second.Text(), "CHANNEL_REGISTRATION_BLOCKED");
  EXPECT_EQ(IPCount(), "1");
}

TEST_F(Registration, WechatGuardAndRiskLookup) {
  testkit::HttpStub risk;
  risk.Set("/wxa/getuserriskrank", {.status = 200, .body = R"({"errcode":40001,"errmsg":"invalid"})"});
  risk.Set("/publicpoc/sns/getuserriskrank", {.status = 200, .body = R"({"errcode":40001})"});
  ASSERT_FALSE(configs::InitThirdPartyText("userfrom:\n  wechat: 3\n  brand: 2\nwechat:\n  risk_url: " +
                                           risk.BaseURL() + "/\n"));
  Run([](auto rc) -> asio::awaitable<void> {
    (void)co_await rc->Set("wxapp1", "tok/1");
  }(rc));

  thirdparty::Result res{.UserName = "wx1", .OpenID = "oid\"1", .UserFrom = 3};
  ReplyText r = TP(res, {{"type", "wechat"}});
  EXPECT_EQ(r.first, "return {status=10000,code=\"EU_UNAUTHORIZED_WECHAT_REG\",msg=\"unauthorized registration by wechat\"}");
  EXPECT_EQ(r.second.Text(), "EU_UNAUTHORIZED_WECHAT_REG");
  EXPECT_TRUE(answers.Requests().empty());

  // A server-side token refused: one refresh, one retry, and the registration goes on.
  r = TP(res, {{"type", "wechat"}, {"wechat_code_verified", "0"}, {"wechat_id", "wxapp1"}});
  EXPECT_FALSE(r.second) << r.second.Text();
  auto reqs = risk.Requests();
  ASSERT_EQ(reqs.size(), 2u);
  EXPECT_EQ(reqs[0].method, "POST");
  EXPECT_EQ(reqs[0].query, "access_token=tok%2F1");
  EXPECT_EQ(reqs[0].body, R"({"appid": "wxapp1", "openid": "oid\"1", "scene": 0, "client_ip": "10.1.2.3"})");
  EXPECT_EQ(answers.Requests().size(), 1u);

  // An app login with its own token is not retried.
  risk.ClearLog();
  res.UserName = "wx2";
  r = TP(res, {{"type", "wechat"}, {"wechat_code_verified", "1"}, {"wechat_id", "wxapp1"},
               {"wechat_login_from", "1"}, {"wechat_access_token", "client-tok"}});
  EXPECT_FALSE(r.second);
  reqs = risk.Requests();
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].path, "/publicpoc/sns/getuserriskrank");
  EXPECT_EQ(reqs[0].query, "access_token=client-tok");

  // "wechath5" skips the guard and the lookup.
  risk.ClearLog();
  res.UserName = "wx3";
  EXPECT_FALSE(TP(res, {{"type", "wechath5"}}).second);
  EXPECT_TRUE(risk.Requests().empty());

  // The lookup's own answers.
  struct Case {
    testkit::StubReply reply;
    std::string err;
  } cases[] = {
      {{.status = 200, .body = R"({"errcode":0,"riskrank":3})"}, ""},
      {{.status = 200, .body = R"({"ErrCode":42001})"}, "token invalid"},
      {{.status = 200, .body = R"({"errcode":40014})"}, "token invalid"},
      {{.status = 200, .body = R"({"errcode":61,"errmsg":"bad"})"}, "61: bad"},
      {{.status = 200, .body = R"({"errcode":"0"})"}, "bad risk rank answer: errcode"},
      {{.status = 503, .body = "busy"}, "http 503: busy"},
  };
  for (const auto& c : cases) {
    risk.Set("/wxa/getuserriskrank", c.reply);
    auto rank = Run(getWechatRiskRank(1, "wxapp1", "t", "o", "1.2.3.4", false));
    EXPECT_EQ(rank.error().Text(), c.err) << c.reply.body;
    if (!rank.error()) {
      EXPECT_EQ(*rank, 3);
    }
  }
  EXPECT_FALSE(configs::InitThirdPartyText("userfrom:\n  wechat: 3\n  brand: 2\n"));
}

}  // namespace
}  // namespace brisend::other::testing
