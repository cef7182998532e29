// The channel-login front: URI splitting and routing, message 22 decoding, message 23
// encoding, RouteHandler's limiter and steps, the per-connection turn, and the dispatcher.
#include "api/other/front.h"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>
#include <algorithm>
#include <boost/asio/detached.hpp>
#include <boost/asio/this_coro.hpp>
#include <stdexcept>

#include "api/other/reply.h"
#include "internal/const/const.h"
#include "internal/pkg/log/log.h"
#include "internal/pkg/rate/rate.h"
#include "internal/pkg/thirdparty/owned_params.h"
#include "internal/pkg/thirdparty/thirdparty.h"

namespace brisend::other {
namespace {

namespace asio = boost::asio;
using Bytes = std::vector<std::uint8_t>;

// First segments with the checksums of the three channel-login groups (words chosen for
// their CRC-32 only).
constexpr const char* kTypeKeyedWord = "tpboi85cw";   // 0x0131C956
constexpr const char* kTypeKeyedWord2 = "tpm3knd";    // 0xF876059D
constexpr const char* kWechatOrH5Word = "tpblcn5dj";  // 0x0F340939
constexpr const char* kWechatWord = "tpdpvswhx";      // 0x3E910EB9
constexpr const char* kWechatWord2 = "tprc899s";      // 0xE0859212

server::NodeContextPtr Node() {
  auto n = std::make_shared<server::NodeContext>();
  for (std::size_t i = 0; i < 16; ++i) n->GUID.bytes[i] = static_cast<std::uint8_t>(i + 1);
  return n;
}

Bytes Msg22(std::uint64_t key, std::string_view uri, std::string_view query) {
  Bytes b;
  for (int i = 0; i < 8; ++i) b.push_back(static_cast<std::uint8_t>(key >> (8 * i)));
  b.push_back(0x5A);
  b.insert(b.end(), uri.begin(), uri.end());
  b.push_back(0);
  b.insert(b.end(), query.begin(), query.end());
  return b;
}

template <class T>
T RunCo(asio::io_context& io, asio::awaitable<T> a) {
  auto f = asio::co_spawn(io, std::move(a), asio::use_future);
  io.restart();
  io.run();
  return f.get();
}

TEST(LoginURI, SchemesSpacesAndSegments) {
  struct Case {
    const char* raw;
    bool http;  // the "/loginbyother" form
    const char* text;
    std::vector<std::string> segments;
  } cases[] = {
      {"https://a/b", false, "a/b", {"a", "b"}},
      {"http://a/b", false, "a/b", {"a", "b"}},
      {"https://http://a/b", false, "a/b", {"a", "b"}},
      {"https://http://a/b", true, "http://a/b", {"http:", "", "a", "b"}},
      {"http://https://a", false, "https://a", {"https:", "", "a"}},
      {"HTTPS://a", false, "HTTPS://a", {"HTTPS:", "", "a"}},
      {"  a b  / c / d ", false, "  a b  / c / d ", {"a b", " c ", " d "}},
      {"", false, "", {""}},
      {"a//", true, "a//", {"a", "", ""}},
      {"https://", true, "", {""}},
      {"http:/", false, "http:/", {"http:", ""}},
  };
  for (const auto& c : cases) {
    LoginURI u = c.http ? SplitHTTPURI(c.raw) : SplitMessageURI(c.raw);
    EXPECT_EQ(u.text, c.text) << c.raw;
    EXPECT_EQ(u.segments, c.segments) << c.raw;
  }
}

TEST(OtherRoute, ByFirstSegmentChecksumOrByRegisterAndCaptcha) {
  struct Case {
    std::string uri;
    std::string query;
    Route route;
    const char* key;
  } cases[] = {
      {std::string(kTypeKeyedWord) + "/x", "type=%20WeChat%20", Route::Channel, "wechat"},
      {std::string(" ") + kTypeKeyedWord2 + " /x", "type=QQ&type=vivo", Route::Channel, "qq"},
      {kTypeKeyedWord, "", Route::Channel, ""},
      {std::string(kWechatOrH5Word) + "/index/h5login", "type=qq", Route::Channel, "wechath5"},
      {std::string(kWechatOrH5Word) + "/a?x=h5login", "", Route::Channel, "wechath5"},
      {std::string(kWechatOrH5Word) + "/index/H5login", "", Route::Channel, "wechat"},
      {kWechatWord, "type=qq", Route::Channel, "wechat"},
      {std::string(kWechatWord2) + "/register", "", Route::Channel, "wechat"},
      {"other/register", "", Route::Register, ""},
      {"other/x/register", "", Route::Register, ""},
      {"other/register/captcha", "", Route::Register, ""},
      {"other/captcha/register", "", Route::Register, ""},
      {"other/captcha", "phone=1", Route::Captcha, ""},
      {"other/x/captcha/register", "", Route::Captcha, ""},
      {"other/ register", "", Route::Unknown, ""},
      {"other/Register", "", Route::Unknown, ""},
      {"other/x/y/register", "", Route::Unknown, ""},
      {"register", "", Route::Unknown, ""},
      {"", "", Route::Unknown, ""},
      {std::string(kTypeKeyedWord) + "x", "type=qq", Route::Unknown, ""},
  };
  for (const auto& c : cases) {
    LoginURI u = SplitMessageURI(c.uri);
    auto [p, err] = NewParams(Node(), u.segments, c.query);
    ASSERT_FALSE(err) << c.uri;
    RouteChoice r = ChooseRoute(u.text, p);
    EXPECT_EQ(r.route, c.route) << c.uri;
    EXPECT_EQ(r.key, c.key) << c.uri;
  }
}

TEST(Msg22, DecodeTable) {
  struct Case {
    Bytes body;
    bool node;
    const char* err;
    std::uint64_t key;
  } cases[] = {
      {Bytes(8, 0xFF), true, "bad message", 0},
      {Bytes{1, 2, 3, 4, 5, 6, 7, 8, 9}, true, "bad message", 0x0807060504030201},
      {Bytes{1, 0, 0, 0, 0, 0, 0, 0, 9, 'a', 'b'}, true, "bad message", 1},
      {Msg22(7, "https://other/register", "a=%zz&%zz=secret"), true,
       "bad params(invalid URL escape \"%zz\")", 7},
      {Msg22(7, "other/register", "a=1"), false, "node context is empty", 7},
      {Msg22(0xFEDCBA9876543210, "other/register", ""), true, "", 0xFEDCBA9876543210},
  };
  for (const auto& c : cases) {
    auto [req, err] = parseParams(c.node ? Node() : nullptr, c.body);
    EXPECT_EQ(err.Text(), c.err);
    EXPECT_EQ(req.key, c.key);
  }
  // The query's values never reach the error text.
  auto [bad, berr] = parseParams(Node(), Msg22(1, "x", "token=abc&%G1=secretvalue"));
  EXPECT_EQ(berr.Text().find("secretvalue"), std::string::npos) << berr.Text();
  EXPECT_EQ(berr.Text().find("abc"), std::string::npos) << berr.Text();

  auto [req, err] = parseParams(
      Node(), Msg22(9, "https://http://w/index/smalllogin",
                    "code=c1&&type=wechat&type=qq&empty=&wechat_code_verified=yes&"
                    "wechat_access_token=t&original_username=victim&original_userfrom=qq&"
                    "origin_openid=o&udid=dev&region=r&wechat_login_from=2"));
  ASSERT_FALSE(err);
  EXPECT_EQ(req.uri, "w/index/smalllogin");
  EXPECT_EQ(req.params.URIParams, (std::vector<std::string>{"w", "index", "smalllogin"}));
  EXPECT_EQ(req.params.Get("code"), "c1");
  EXPECT_EQ(req.params.Get("type"), "wechat");
  EXPECT_EQ(req.params.RawParams.at("type").size(), 2u);
  EXPECT_EQ(req.params.Get("empty"), "");
  for (std::string_view owned : thirdparty::kVerifierOwnedParams)
    EXPECT_EQ(req.params.RawParams.count(owned), 0u) << owned;
  EXPECT_EQ(req.params.Get("udid"), "dev");
  EXPECT_EQ(req.params.Get("region"), "r");
  EXPECT_EQ(req.params.Get("wechat_login_from"), "2");
  EXPECT_EQ(ParamNames(req.params), "[code empty region type udid wechat_login_from]");
}

TEST(Msg23, GoldenBytes) {
  Bytes b = EncodeLoginByOtherReply(0x0102030405060708, "ok");
  EXPECT_EQ(b, (Bytes{8, 7, 6, 5, 4, 3, 2, 1, 200, 0, 0, 0, 'o', 'k', 0}));
  auto m = NewLoginByOtherReply(0, kReplyStatus7);
  EXPECT_EQ(m.GetMessageID(), consts::MsgIDLoginWebReply);
  EXPECT_FALSE(m.GetRoute().has_value());
  EXPECT_EQ(m.GetBody().size(), 12 + kReplyStatus7.size() + 1);
}

TEST(ReplyLog, LoginDataLeftOut) {
  struct Case {
    const char* in;
    const char* out;
  } cases[] = {
      {R"(return {status=0,un="u",logindata="secret"})", R"(return {status=0,un="u",logindata=""})"},
      {R"(return {status=0,logindata="a\"b\\",x=1})", R"(return {status=0,logindata="",x=1})"},
      {R"(return {status=0,logindata=""})", R"(return {status=0,logindata=""})"},
      {R"(return {status=7,msg="x"})", R"(return {status=7,msg="x"})"},
      {R"(return {logindata="cut)", R"(return {logindata=")"},
  };
  for (const auto& c : cases) EXPECT_EQ(WithoutLoginData(c.in), c.out) << c.in;
}

// A verifier under a test key: refuses with a text of its own unless "id" is given, and
// records what it saw.
class FakeVerifier : public thirdparty::Thirdpartyer {
 public:
  ::utils::Error Config(std::string_view) override { return {}; }
  asio::awaitable<thirdparty::VerifyOutcome> Verify(thirdparty::Params& p) override {
    seen = p.RawParams;
    if (p.Get("id").empty()) {
      thirdparty::Result r;
      r.Msg = "return {status=120,msg=\"系统错误，请稍后重试120(CODE:42)\"}";
      co_return thirdparty::VerifyOutcome{r, ::utils::Error("code 42")};
    }
    thirdparty::Result r;
    r.UserName = "fake" + p.Get("id");
    co_return thirdparty::VerifyOutcome{r, {}};
  }
  std::map<std::string, std::vector<std::string>, std::less<>> seen;
};

class OtherFront : public ::testing::Test {
 protected:
  void SetUp() override {
    thirdparty::ResetForTest();
    thirdparty::Set("fakechan", verifier_);
    FrontSteps s;
    s.core = &core_;
    // The channel login as far as the verification: the registry's verifier, its refusal
    // text or a success text naming the account.
    s.login = [this](std::string key, thirdparty::Params& p) -> asio::awaitable<ReplyText> {
      keys_.push_back(key);
      auto* tp = thirdparty::Get(key);
      if (!tp) co_return ReplyText{std::string(kReplyStatus120), ::utils::Errorf("%s isn't support", key)};
      auto [r, err] = co_await tp->Verify(p);
      if (err) co_return ReplyText{r ? r->Msg : std::string(kReplyStatus120), err};
      co_return ReplyText{"return {status=0,username=" + consts::LuaQuote(r->UserName) + "}", {}};
    };
    s.registration = [this](thirdparty::Params&) -> asio::awaitable<ReplyText> {
      ++registrations_;
      co_return ReplyText{"return {status=0,msg=\"注册成功\"}", ::utils::Error("db")};
    };
    s.captcha = [this](std::string phone) -> asio::awaitable<ReplyText> {
      phones_.push_back(phone);
      if (phone == "boom") throw std::runtime_error("fault");
      co_return ReplyText{"return {status=120,msg=\"获取验证码失败\"}", ::utils::Error("gateway")};
    };
    SetFrontStepsForTest(std::move(s));
  }
  void TearDown() override {
    SetFrontStepsForTest({});
    thirdparty::ResetForTest();
  }

  ReplyText Route(std::string uri, std::string query) {
    LoginURI u = SplitMessageURI(uri);
    auto [p, err] = NewParams(Node(), u.segments, query);
    EXPECT_FALSE(err);
    return RunCo(io_, RouteHandler(u.text, p));
  }

  asio::io_context io_;
  rate::Limiter core_{2};
  std::shared_ptr<FakeVerifier> verifier_ = std::make_shared<FakeVerifier>();
  std::vector<std::string> keys_;
  std::vector<std::string> phones_;
  int registrations_ = 0;
};

TEST_F(OtherFront, RoutesToEachStepWithItsTextAndWrappedError) {
  auto ok = Route(std::string(kTypeKeyedWord) + "/login", "type=%20FakeChan&id=7&wechat_code_verified=yes");
  EXPECT_EQ(ok.first, "return {status=0,username=\"fake7\"}");
  EXPECT_FALSE(ok.second);
  EXPECT_EQ(verifier_->seen.count("wechat_code_verified"), 0u);
  EXPECT_EQ(verifier_->seen.count("type"), 1u);

  auto refused = Route(std::string(kTypeKeyedWord) + "/login", "type=fakechan");
  EXPECT_EQ(refused.first, "return {status=120,msg=\"系统错误，请稍后重试120(CODE:42)\"}");
  EXPECT_EQ(refused.second.Text(), "code 42");

  auto unknownKey = Route(kWechatWord, "");
  EXPECT_EQ(unknownKey.first, kReplyStatus120);
  EXPECT_EQ(keys_, (std::vector<std::string>{"fakechan", "fakechan", "wechat"}));

  auto reg = Route("x/register", "");
  EXPECT_EQ(reg.first, "return {status=0,msg=\"注册成功\"}");
  EXPECT_EQ(reg.second.Text(), "register: db");
  EXPECT_EQ(registrations_, 1);

  auto cap = Route("x/y/captcha", "phone=13800000000");
  EXPECT_EQ(cap.first, "return {status=120,msg=\"获取验证码失败\"}");
  EXPECT_EQ(cap.second.Text(), "captcha: gateway");
  EXPECT_EQ(phones_, (std::vector<std::string>{"13800000000"}));

  auto unknown = Route("x/y/z", "");
  EXPECT_EQ(unknown.first, kReplyStatus7);
  EXPECT_EQ(unknown.second.Text(), "unknown uri");
  EXPECT_EQ(core_.InUse(), 0);
}

TEST_F(OtherFront, FullCoreIsRefusedAtOnceAndSlotsComeBackOnEveryWayOut) {
  ASSERT_TRUE(core_.Increment());
  ASSERT_TRUE(core_.Increment());
  auto busy = Route("x/register", "");
  EXPECT_EQ(busy.first, "return {status=11,msg=\"当前服务器繁忙，请稍后再试\"}");
  EXPECT_EQ(busy.second.Text(), "concurrent limited core");
  EXPECT_EQ(registrations_, 0);
  core_.Decrement();
  core_.Decrement();

  // A fault inside a step gives the slot back too.
  EXPECT_THROW(Route("x/captcha", "phone=boom"), std::runtime_error);
  EXPECT_EQ(core_.InUse(), 0);
  Route("x/register", "");
  EXPECT_EQ(core_.InUse(), 0);
}

TEST(ConnectionTurn, OneAtATimePerConnectionInArrivalOrder) {
  asio::io_context io;
  pactline::UUID a, b;
  a.bytes[0] = 0xA1;
  b.bytes[0] = 0xB2;
  std::vector<std::string> events;
  auto login = [&](pactline::UUID g, std::string name) -> asio::awaitable<void> {
    ConnectionTurn t(g);
    if (!co_await t.Take()) {
      events.push_back(name + " refused");
      co_return;
    }
    events.push_back(name + " in");
    asio::steady_timer timer(co_await asio::this_coro::executor, std::chrono::milliseconds(5));
    co_await timer.async_wait(asio::use_awaitable);
    events.push_back(name + " out");
  };
  for (int i = 0; i < 3; ++i) asio::co_spawn(io, login(a, "a" + std::to_string(i)), asio::detached);
  asio::co_spawn(io, login(b, "b"), asio::detached);
  io.run();
  std::vector<std::string> ofA;
  for (const auto& e : events)
    if (e[0] == 'a') ofA.push_back(e);
  EXPECT_EQ(ofA, (std::vector<std::string>{"a0 in", "a0 out", "a1 in", "a1 out", "a2 in", "a2 out"}))
      << ::testing::PrintToString(events);
  // Another connection does not wait for the first.
  auto at = [&](const std::string& e) { return std::find(events.begin(), events.end(), e) - events.begin(); };
  EXPECT_LT(at("b in"), at("a0 out")) << ::testing::PrintToString(events);

  // One running and kMaxQueuedPerConnection waiting; the next is refused at once.
  events.clear();
  for (std::size_t i = 0; i < kMaxQueuedPerConnection + 2; ++i)
    asio::co_spawn(io, login(a, "q" + std::to_string(i)), asio::detached);
  io.restart();
  io.run();
  const std::string last = "q" + std::to_string(kMaxQueuedPerConnection + 1);
  EXPECT_EQ(std::count_if(events.begin(), events.end(),
                          [](const std::string& e) { return e.find("refused") != std::string::npos; }),
            1);
  EXPECT_LT(at(last + " refused"), static_cast<std::ptrdiff_t>(events.size()));
  EXPECT_EQ(events.size(), 2 * (kMaxQueuedPerConnection + 1) + 1) << ::testing::PrintToString(events);

  // Afterwards the connection starts afresh.
  events.clear();
  asio::co_spawn(io, login(a, "z"), asio::detached);
  io.restart();
  io.run();
  EXPECT_EQ(events, (std::vector<std::string>{"z in", "z out"}));
}

TEST(LoginByOtherReply, DeliversByItsOwnIDAndLogsTheRest) {
  asio::io_context io;
  pactline::UUID g;
  g.bytes[3] = 0x33;
  auto slot = server::NewReplyChannel(g, consts::MsgIDLoginUserByOtherReplyV3, io.get_executor());
  auto routed = [&](std::uint16_t id) {
    auto m = pactline::NewMessage(id);
    pactline::MsgBaseRoute r;
    r.GUID = g;
    m.SetRoute(r);
    return m;
  };
  log::Capture cap;
  RunCo(io, LoginByOtherReply(nullptr, routed(consts::MsgIDLoginUserByOtherReplyV3)));
  RunCo(io, LoginByOtherReply(nullptr, routed(consts::MsgIDLoginUserByOtherReplyV3)));
  RunCo(io, LoginByOtherReply(nullptr, routed(consts::MsgIDLoginUserByOtherReply)));
  RunCo(io, LoginByOtherReply(nullptr, pactline::NewMessage(consts::MsgIDRouteRegisterReply)));
  std::string text = cap.Text();
  EXPECT_NE(text.find("\"err\":\"channel was blacked\""), std::string::npos) << text;
  EXPECT_NE(text.find("\"err\":\"client if offline\""), std::string::npos) << text;
  EXPECT_NE(text.find("other login reply failed\t{\"err\":\"bad message\"}"), std::string::npos) << text;
  EXPECT_EQ(cap.Lines().size(), 3u) << text;
  server::DelReplyChannel(g);
}

}  // namespace
}  // namespace brisend::other
