// The channel login pipeline against the fake user and database servers over a real parent
// link, with fake verifiers registered under test keys: each way through the pipeline, the
// breaker of one channel, the waits and the reply slot.
#include "api/other/pipeline.h"

#include <gtest/gtest.h>
#include <zlib.h>

#include <atomic>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>
#include <mutex>
#include <thread>

#include "api/helper/helper.h"
#include "configs/configs.h"
#include "internal/const/const.h"
#include "internal/env/acc_merge.h"
#include "internal/hall/hall.h"
#include "internal/pkg/circuitbreaker/circuitbreaker.h"
#include "internal/pkg/log/log.h"
#include "internal/pkg/record/writers.h"
#include "internal/pkg/thirdparty/thirdparty.h"
#include "libs/pactline/stream.h"
#include "libs/utils/strings.h"
#include "testkit/platform/channel/channel_answers.h"

namespace brisend::other {
namespace {
namespace asio = boost::asio;
using namespace std::chrono_literals;
using testkit::CoreAnswer;

const std::string k7 = "return {status=7,msg=\"系统错误，请稍后重试7\"}";
const std::string k120 = "return {status=120,msg=\"系统错误，请稍后重试120\"}";
const std::string k11 = "return {status=11,msg=\"当前服务器繁忙，请稍后再试\"}";
constexpr uint32_t kMergeChannel = 77;

template <class Pred>
bool Eventually(Pred p) {
  for (int i = 0; i < 4000; ++i) {
    if (p()) return true;
    std::this_thread::sleep_for(5ms);
  }
  return p();
}

asio::io_context& IO() {
  static auto* io = new asio::io_context;  // outlives every socket of the process
  return *io;
}

// A verifier steered by the request: "fail" refuses (with "msg" as its reply text when
// given), "uf" is the user-from code it answers, "noname" leaves the account key empty;
// "delay" (milliseconds) is how long it takes.
class FakeVerifier final : public thirdparty::Thirdpartyer {
 public:
  explicit FakeVerifier(std::string key) : key_(std::move(key)) {}
  ::utils::Error Config(std::string_view) override { return {}; }
  asio::awaitable<thirdparty::VerifyOutcome> Verify(thirdparty::Params& p) override {
    ++calls;
    if (auto ms = ::utils::Atoi(p.Get("delay")); ms > 0) {
      asio::steady_timer t(co_await asio::this_coro::executor, std::chrono::milliseconds(ms));
      co_await t.async_wait(asio::use_awaitable);
    }
    thirdparty::Result r;
    if (!p.Get("fail").empty()) {
      r.Msg = p.Get("msg");
      co_return thirdparty::VerifyOutcome{r, ::utils::Error("refused by " + key_)};
    }
    r.UserName = p.Get("noname").empty() ? "acc-" + key_ : "";
    r.UserFrom = static_cast<uint16_t>(::utils::Atoi(p.Get("uf")));
    r.OpenID = "open-" + key_;
    r.UnionID = "union-" + key_;
    r.Custom = "custom";
    r.NickName = "channel-nick";
    r.AfterLogin = [this](uint32_t id) { afterLogin = id; };
    co_return thirdparty::VerifyOutcome{r, {}};
  }
  std::atomic<int> calls{0};
  std::atomic<uint32_t> afterLogin{0};

 private:
  std::string key_;
};

class Pipeline : public ::testing::Test {
 protected:
  void SetUp() override {
    static bool once = [] {
      for (uint16_t id : {consts::MsgIDLoginUserByOtherReplyV3, consts::MsgIDRouteChangeAccountReply}) {
        pactline::RegHandler(id, pactline::SideUpstream,
                             [](pactline::SocketPtr, pactline::Message m) -> asio::awaitable<void> {
                               roundtrip::DeliverReply(m, m.GetMessageID(),
                                                       roundtrip::kOtherLoginReplyTexts);
                               co_return;
                             });
        pactline::RegisterRouteMsg(id);
      }
      return true;
    }();
    (void)once;
    log::SetLevel("debug");
    io_.restart();
    for (int i = 0; i < 2; ++i) threads_.emplace_back([this] { io_.run(); });

    configs::EnvOpt opt;
    opt.Brand = configs::EntityBrand{};
    opt.Brand->ID = 1;
    configs::SetEnvOpt(opt);
    ASSERT_FALSE(configs::InitThirdPartyText(
        "userfrom:\n  tpa: 41\n  tpb: 42\n  wechat: 35\n  qq: 12\n"));
    thirdparty::ResetForTest();
    for (const char* key : {"tpa", "tpb", "wechat", "qq", "nocode"}) {
      auto v = std::make_shared<FakeVerifier>(key);
      verifiers_[key] = v;
      thirdparty::Set(key, v);
    }

    hall::Options h;
    h.ip = "10.0.0.5";
    h.ports = {8001};
    hall::Default().Init(h);
    configs::MiniGameDomains d;
    d.CandidatesTemplate = {"a-%s.example", "b-%s.example"};
    helper::SetMiniGameDomainsForTest(d, {});

    record::SetOutput(record::Output{true, "events", [this](const std::string&, std::string v) {
                                       std::lock_guard lk(mu_);
                                       records_.push_back(std::move(v));
                                       return ::utils::Error{};
                                     }});

    asio::ip::tcp::socket s(io_);
    s.connect({asio::ip::make_address("127.0.0.1"), parent_.Port()});
    parentSock_ = pactline::NewSocket(pactline::NewTcpStream(std::move(s)), io_.get_executor());
    parentSock_->SetSide(pactline::SideUpstream);
    parentSock_->Start();
    ASSERT_TRUE(parent_.WaitConnected());
    up_.parent = [this] { return parentSock_; };
    up_.loginServerID = [] { return 4242u; };
    up_.userServer = [this]() -> std::optional<std::pair<uint32_t, uint32_t>> {
      std::lock_guard lk(mu_);
      return user_;
    };

    settings_.upstream = &up_;
    settings_.breakers = &breakers_;
    settings_.weight = [this](std::string device) -> asio::awaitable<int64_t> {
      std::lock_guard lk(mu_);
      weightAsked_.push_back(device);
      co_return 55;
    };
    settings_.appInfo = [](std::string) -> asio::awaitable<::utils::Result<env::AppInfo>> {
      co_return ::utils::Error("no application record");
    };
    settings_.accMerge = &accMerge_;
    settings_.registerAccount = [this](thirdparty::Params&, thirdparty::Result& r)
        -> asio::awaitable<ReplyText> {
      ++registered_;
      r.NickName = "registered-nick";
      co_return registerAnswer_;
    };
    settings_.update = [this](thirdparty::Params&, thirdparty::Result& r, uint32_t userID,
                              std::string nick, int64_t sex, int32_t, std::string avatar,
                              std::string avatarHD) -> asio::awaitable<Profile> {
      std::lock_guard lk(mu_);
      updated_.push_back(userID);
      updatedNick_ = r.NickName;
      co_return Profile{"synced-" + nick, sex, avatar + "?s", avatarHD};
    };
    Apply();

    node_ = std::make_shared<server::NodeContext>();
    for (uint8_t i = 0; i < 16; ++i) node_->GUID.bytes[i] = static_cast<uint8_t>(0x10 + i);
    node_->Version = 7;
    node_->AppID = 3;
    node_->ChannelID = 4;
    node_->ClientType = 4;
    node_->IP = 0x0A000001;
    std::string dev = "dev1";
    std::copy(dev.begin(), dev.end(), node_->DeviceCode.begin());
    params_.NodeContext = node_;
  }

  void TearDown() override {
    SetPipelineSettings({});
    record::SetOutput(record::Output{});
    thirdparty::ResetForTest();
    if (parentSock_) parentSock_->Close();
    work_.reset();
    io_.stop();
    for (auto& t : threads_) t.join();
  }

  void Apply() { SetPipelineSettings(settings_); }

  // Back to the state SetUp left, between the cases of a table.
  void Reset() {
    params_ = thirdparty::Params{};
    params_.NodeContext = node_;
    node_->ChannelID = 4;
    node_->IsWebsocket = false;
    settings_.loginWait = 5s;
    settings_.upgradeWait = 10s;
    Apply();
    {
      std::lock_guard lk(mu_);
      user_ = std::pair{21u, 3u};
    }
    up_.parent = [this] { return parentSock_; };
    hall::Options h;
    h.ip = "10.0.0.5";
    h.ports = {8001};
    hall::Default().Init(h);
    registerAnswer_ = {};
  }

  ReplyText Login(const std::string& key) {
    return asio::co_spawn(io_, doThirdpartyLogin(key, params_), asio::use_future).get();
  }

  std::vector<testkit::LoginByOtherRequest> LoginRequests() {
    std::vector<testkit::LoginByOtherRequest> out;
    for (const auto& m : parent_.Received())
      if (m.GetMessageID() == testkit::kChannelLoginRequest)
        if (auto r = testkit::ParseLoginByOther(m.GetBody())) out.push_back(*r);
    return out;
  }
  std::vector<std::string> Records() {
    std::lock_guard lk(mu_);
    return records_;
  }

  log::Capture cap_;
  asio::io_context& io_ = IO();
  std::optional<asio::executor_work_guard<asio::io_context::executor_type>> work_{
      io_.get_executor()};
  std::vector<std::thread> threads_;
  testkit::FakeUpstream parent_;
  testkit::CoreAnswers core_{parent_};
  bool served_ = (testkit::ServeChannelLogin(core_), true);
  pactline::SocketPtr parentSock_;
  roundtrip::Upstream up_;
  std::optional<std::pair<uint32_t, uint32_t>> user_ = std::pair{21u, 3u};
  circuitbreaker::Breakers breakers_;
  env::AccMerge accMerge_{nullptr, {{kMergeChannel, configs::ChannelAccMergeSetting{9, "accname"}}}};
  PipelineSettings settings_;
  std::map<std::string, std::shared_ptr<FakeVerifier>> verifiers_;
  server::NodeContextPtr node_;
  thirdparty::Params params_;
  ReplyText registerAnswer_;
  std::atomic<int> registered_{0};
  std::mutex mu_;
  std::vector<std::string> records_;
  std::vector<std::string> weightAsked_;
  std::vector<uint32_t> updated_;
  std::string updatedNick_;
};

TEST_F(Pipeline, Branches) {
  struct Case {
    const char* name;
    std::string key;
    std::vector<std::pair<std::string, std::string>> params;
    std::function<void()> setup;
    std::string text;  // exact, or the start when it ends in "*"
    std::string err;
    size_t logins;     // 21770 requests sent
    size_t upgrades;   // 20507 requests sent
    int registrations;
  } cases[] = {
      {"verifier refusal with its own text", "tpa", {{"fail", "1"}, {"msg", "return {status=1520}"}},
       {}, "return {status=1520}", "verify: refused by tpa", 0, 0, 0},
      {"verifier refusal without text", "tpa", {{"fail", "1"}}, {}, k120,
       "verify: refused by tpa", 0, 0, 0},
      {"wechat refusal without text", "wechat", {{"fail", "1"}, {"code", "c"}}, {}, k7,
       "verify: refused by wechat", 0, 0, 0},
      {"key not registered", "nope", {}, {}, k120, "verify: nope isn't support", 0, 0, 0},
      {"empty key", "", {}, {}, k120, "verify:  isn't support", 0, 0, 0},
      {"no user-from code for the key", "nocode", {}, {}, k120, "verify: nocode not configed", 0,
       0, 0},
      {"empty channel identity", "tpa", {{"noname", "1"}}, {}, k120,
       "verify: tpa gave an empty channel identity", 0, 0, 0},
      {"upgrade refused", "tpa", {{"accountUpgrade", " 1 "}},
       [&] { core_.Script(20507, {.body = testkit::ChangeAccountReplyBody(3)}); }, k120,
       "upgrade: 3", 0, 1, 0},
      {"upgrade answered 2 goes on", "tpa", {{"accountUpgrade", "1"}},
       [&] { core_.Script(20507, {.body = testkit::ChangeAccountReplyBody(2)}); },
       "return {status=0,*", "", 1, 1, 0},
      {"upgrade without an answer", "tpa", {{"accountUpgrade", "1"}},
       [&] {
         core_.Script(20507, {.kind = CoreAnswer::Kind::NoReply});
         settings_.upgradeWait = 200ms;
         Apply();
       },
       k120, "upgrade: timeout", 0, 1, 0},
      {"01 is no upgrade", "tpa", {{"accountUpgrade", "01"}}, {}, "return {status=0,*", "", 1, 0,
       0},
      {"1 1 is no upgrade", "tpa", {{"accountUpgrade", "1 1"}}, {}, "return {status=0,*", "", 1,
       0, 0},
      {"user server refuses", "tpa", {},
       [&] {
         core_.Script(21770,
                      {.body = testkit::LoginByOtherReply{.result = 5, .hallID = 4242}.Encode()});
       },
       "return {status=5,msg=\"账号被封停，请联系客服(ID:4242)\"}", "login: 5", 1, 0, 0},
      {"unknown account: registration and a second login", "tpa", {},
       [&] {
         core_.Script(21770, {.body = testkit::LoginByOtherReply{.result = 1}.Encode()});
         core_.Script(21770, {.body = testkit::LoginByOtherReply{.userID = 3001}.Encode()});
       },
       "return {status=0,code=\"00000000000000000000000000000000\",id=3001,*", "", 2, 0, 1},
      {"registration refused", "tpa", {},
       [&] {
         core_.Script(21770, {.body = testkit::LoginByOtherReply{.result = 1}.Encode()});
         registerAnswer_ = {"return {status=-2,msg=\"x\"}", ::utils::Error("too many")};
       },
       "return {status=-2,msg=\"x\"}", "register: too many", 1, 0, 1},
      {"unknown again after registration", "tpa", {},
       [&] {
         core_.Script(21770, {.body = testkit::LoginByOtherReply{.result = 1}.Encode()});
         core_.Script(21770, {.body = testkit::LoginByOtherReply{.result = 1}.Encode()});
       },
       k7, "login: 1", 2, 0, 1},
      {"account-merge gate", "tpa", {{"accname", "merged"}},
       [&] {
         node_->ChannelID = kMergeChannel;
         core_.Script(21770, {.body = testkit::LoginByOtherReply{.result = 1}.Encode()});
       },
       "return {status=10000,code=\"EU_CHANNEL_NEW_USER_DISABLED\",msg=\"\"}", "", 1, 0, 0},
      {"account-merge gate open for the reserved user-from", "tpa",
       {{"accname", "merged"}, {"uf", "9"}},
       [&] {
         node_->ChannelID = kMergeChannel;
         core_.Script(21770, {.body = testkit::LoginByOtherReply{.result = 1}.Encode()});
       },
       "return {status=0,*", "", 2, 0, 1},
      {"user server time-out", "tpa", {},
       [&] {
         core_.Script(21770, {.kind = CoreAnswer::Kind::NoReply});
         settings_.loginWait = 200ms;
         Apply();
       },
       k7, "login: user service timeout", 1, 0, 0},
      {"no user server", "tpa", {},
       [&] {
         std::lock_guard lk(mu_);
         user_.reset();
       },
       k7, "login: user server is offline", 0, 0, 0},
      {"no parent link", "tpa", {},
       [&] {
         up_.parent = [] { return pactline::SocketPtr(); };
       },
       k7, "login: send to parent: parent link is offline", 0, 0, 0},
      {"reply too short", "tpa", {}, [&] { core_.Script(21770, {.body = testkit::Bytes(100, 0)}); },
       k7, "login: bad message", 1, 0, 0},
      {"no hall", "tpa", {},
       [&] {
         hall::Options h;
         hall::Default().Init(h);
       },
       "return {status=6,msg=\"没有可用的游戏大厅\"}", "login: *", 1, 0, 0},
  };
  auto matches = [](const std::string& got, const std::string& want) {
    if (!want.empty() && want.back() == '*') return got.rfind(want.substr(0, want.size() - 1), 0) == 0;
    return got == want;
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    Reset();
    for (const auto& [k, v] : c.params) params_.Set(k, v);
    if (c.setup) c.setup();
    size_t logins = parent_.Count(21770), upgrades = parent_.Count(20507);
    int regs = registered_;
    auto [text, err] = Login(c.key);
    EXPECT_TRUE(matches(text, c.text)) << text;
    EXPECT_TRUE(matches(err.Text(), c.err)) << err.Text();
    EXPECT_EQ(parent_.Count(21770) - logins, c.logins);
    EXPECT_EQ(parent_.Count(20507) - upgrades, c.upgrades);
    EXPECT_EQ(registered_ - regs, c.registrations);
  }
}

TEST_F(Pipeline, SuccessOverTcpCarriesEveryField) {
  params_.Set("userid", "4294967297");
  params_.Set("detail", "yes");
  auto [text, err] = Login("tpa");
  ASSERT_FALSE(err) << err.Text();
  // The default answer: user 3000 + n, hall 12, GUID b0.., the account name echoed.
  auto reqs = LoginRequests();
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].userID, 1u);
  EXPECT_EQ(reqs[0].userName, u"acc-tpa");
  EXPECT_EQ(reqs[0].userFrom, 41);
  EXPECT_EQ(reqs[0].appID, 3u);
  EXPECT_EQ(reqs[0].channelID, 4u);
  EXPECT_EQ(reqs[0].version, 7u);
  EXPECT_EQ(reqs[0].ip, 0x0A000001u);
  EXPECT_TRUE(reqs[0].reservedZero);
  auto m = parent_.WaitMessage(21770);
  ASSERT_TRUE(m && m->GetRoute());
  EXPECT_EQ(m->GetRoute()->GUID, node_->GUID);
  EXPECT_EQ(m->GetRoute()->FromServer, 4242);
  EXPECT_EQ(m->GetRoute()->ToServer, 21);
  EXPECT_EQ(m->GetRoute()->ServerType, 3);

  EXPECT_EQ(text,
            "return {status=0,code=\"b0b1b2b3b4b5b6b7b8b9babbbcbdbebf\",id=3000,msg=\"ok\","
            "hallid=12,port=8001,weight=55,url=\"10.0.0.5\",serveriparr=\"\",ip=167772165,"
            "ttt=\"abc\",openid=\"open-tpa\",username=\"acc-tpa\",haspwd=true,"
            "tpcustom=\"custom\",un=\"union-tpa\",logindata=\"\"}");
  EXPECT_EQ(params_.Get("type"), "tpa");
  EXPECT_EQ(verifiers_["tpa"]->afterLogin, 3000u);
  {
    std::lock_guard lk(mu_);
    EXPECT_EQ(weightAsked_, std::vector<std::string>{"dev1"});
    EXPECT_TRUE(updated_.empty());  // no profile sync for a known account of brand 1
  }
  auto recs = Records();
  ASSERT_EQ(recs.size(), 1u);
  EXPECT_NE(recs[0].find(R"("userid":3000,"username":"acc-tpa","nickname":"channel-nick","userfrom":41)"),
            std::string::npos)
      << recs[0];
  EXPECT_NE(recs[0].find(R"("hallid":12,"hallip":"10.0.0.5","hallport":8001)"), std::string::npos)
      << recs[0];
  EXPECT_NE(recs[0].find(R"("event":48})"), std::string::npos) << recs[0];
}

TEST_F(Pipeline, HallHashWeightAndAddresses) {
  // Two ports: the port shows which hash the hall choice got (ports[hash % 2]).
  hall::Options h;
  h.ip = "10.0.0.5";
  h.ports = {8001, 8002};
  hall::Default().Init(h);
  auto port = [](const std::string& t) {
    auto at = t.find(",port=");
    return t.substr(at + 6, 4);
  };
  // A device code: the CRC-32 of all 42 bytes.
  uint32_t crc = static_cast<uint32_t>(crc32(0L, node_->DeviceCode.data(), 42));
  core_.Script(21770, {.body = testkit::LoginByOtherReply{.userID = 3000}.Encode()});
  EXPECT_EQ(port(Login("tpa").first), crc % 2 ? "8002" : "8001");
  // Forty "1": the user ID, while the weight is still looked up for that code.
  std::string ones(40, '1');
  std::fill(node_->DeviceCode.begin(), node_->DeviceCode.end(), 0);
  std::copy(ones.begin(), ones.end(), node_->DeviceCode.begin());
  core_.Script(21770, {.body = testkit::LoginByOtherReply{.userID = 3001}.Encode()});
  EXPECT_EQ(port(Login("tpa").first), "8002");
  core_.Script(21770, {.body = testkit::LoginByOtherReply{.userID = 3000}.Encode()});
  EXPECT_EQ(port(Login("tpa").first), "8001");
  // No zero byte in the field: an empty code, so the user ID again.
  std::fill(node_->DeviceCode.begin(), node_->DeviceCode.end(), 'z');
  core_.Script(21770, {.body = testkit::LoginByOtherReply{.userID = 3001}.Encode()});
  EXPECT_EQ(port(Login("tpa").first), "8002");
  {
    std::lock_guard lk(mu_);
    EXPECT_EQ(weightAsked_, (std::vector<std::string>{"dev1", ones, ones, ""}));
  }

  // WebSocket: the reply's weight, the first mini-game address and all of them joined.
  node_->IsWebsocket = true;
  node_->Host = "l-ab3.login.example";
  params_.Set("detail", "True");
  core_.Script(21770, {.body = testkit::LoginByOtherReply{.userID = 3001}.Encode()});
  auto [text, err] = Login("tpa");
  ASSERT_FALSE(err) << err.Text();
  auto addrs = helper::GetMiniGameHallAddrs(*node_, "10.0.0.5", 8002, 3);
  ASSERT_EQ(addrs.size(), 2u);
  EXPECT_NE(text.find(",weight=7,url=\"" + addrs[0] + "\",serveriparr=\"" + addrs[0] + ";" +
                      addrs[1] + "\","),
            std::string::npos)
      << text;
  // detail in any letter case: the reply's profile between un and logindata.
  EXPECT_NE(text.find(",un=\"union-tpa\",nickname=\"nick\",sex=1,avatar=\"http://a/1.png\","
                      "avatarHD=\"http://a/1_hd.png\",logindata=\"\"}"),
            std::string::npos)
      << text;
  std::lock_guard lk(mu_);
  EXPECT_EQ(weightAsked_.size(), 4u);
  auto recs = records_;
  ASSERT_FALSE(recs.empty());
  EXPECT_NE(recs.back().find(R"("ismingamelogin":true)"), std::string::npos) << recs.back();
}

TEST_F(Pipeline, NewAccountIsSyncedAndRecordedAsNew) {
  // "wechat" (user-from 35) carries the extra keys in its record, isnewuser among them.
  params_.Set("code", "c");
  params_.Set("detail", "TRUE");
  core_.Script(21770, {.body = testkit::LoginByOtherReply{.result = 1}.Encode()});
  core_.Script(21770, {.body = testkit::LoginByOtherReply{.userID = 3009}.Encode()});
  auto [text, err] = Login("wechat");
  ASSERT_FALSE(err) << err.Text();
  EXPECT_EQ(registered_, 1);
  {
    std::lock_guard lk(mu_);
    // The sync ran once, for the second login, and saw the registration's nickname.
    EXPECT_EQ(updated_, std::vector<uint32_t>{3009});
    EXPECT_EQ(updatedNick_, "registered-nick");
  }
  EXPECT_NE(text.find(",nickname=\"synced-nick\",sex=1,avatar=\"http://a/1.png?s\","),
            std::string::npos)
      << text;
  auto recs = Records();
  ASSERT_EQ(recs.size(), 1u);
  EXPECT_NE(recs[0].find(R"("isnewuser":1)"), std::string::npos) << recs[0];
  EXPECT_NE(recs[0].find(R"("nickname":"registered-nick")"), std::string::npos) << recs[0];
  // Both logins sent the same request.
  auto reqs = LoginRequests();
  ASSERT_EQ(reqs.size(), 2u);
  EXPECT_EQ(reqs[0].userName, reqs[1].userName);
  EXPECT_EQ(reqs[1].userFrom, 35);

  // Brand 3 syncs every WeChat login and takes the user server's sex into the result.
  configs::EnvOpt opt;
  opt.Brand = configs::EntityBrand{};
  opt.Brand->ID = 3;
  configs::SetEnvOpt(opt);
  core_.Script(21770, {.body = testkit::LoginByOtherReply{.userID = 3010, .sex = 2}.Encode()});
  EXPECT_FALSE(Login("wechat").second);
  std::lock_guard lk(mu_);
  EXPECT_EQ(updated_, (std::vector<uint32_t>{3009, 3010}));
}

TEST_F(Pipeline, UserFromFromTheTable) {
  EXPECT_FALSE(Login("qq").second);
  auto reqs = LoginRequests();
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].userFrom, 12);
  // A verifier's own code wins over the table.
  params_.Set("uf", "99");
  EXPECT_FALSE(Login("qq").second);
  reqs = LoginRequests();
  ASSERT_EQ(reqs.size(), 2u);
  EXPECT_EQ(reqs[1].userFrom, 99);
}

TEST_F(Pipeline, UpgradeRequestAndRoute) {
  params_.Set("accountUpgrade", "1");
  params_.Set("coverUserName", "old-acc");
  params_.Set("udid", "device-9");
  core_.Script(20507, {.body = testkit::ChangeAccountReplyBody(0, "db-old", 41)});
  EXPECT_FALSE(Login("tpa").second);
  auto m = parent_.WaitMessage(20507);
  ASSERT_TRUE(m && m->GetRoute());
  EXPECT_EQ(m->GetRoute()->GUID, node_->GUID);
  EXPECT_EQ(m->GetRoute()->FromServer, 4242);
  EXPECT_EQ(m->GetRoute()->ToServer, 0);
  EXPECT_EQ(m->GetRoute()->ServerType, 1);
  auto req = testkit::ParseChangeAccount(m->GetBody());
  ASSERT_TRUE(req);
  EXPECT_EQ(req->oldUserName, "old-acc");
  EXPECT_EQ(req->userName, "acc-tpa");
  EXPECT_EQ(req->deviceCode, "device-9");
  EXPECT_EQ(req->oldUserFrom, 41);
  EXPECT_EQ(req->userFrom, 41);
  EXPECT_EQ(req->userState, 0);
  EXPECT_EQ(req->password, (std::array<uint8_t, 16>{}));
  // The upgrade went first, the login after it.
  auto all = parent_.Received();
  auto at = [&](uint16_t id) {
    for (size_t i = 0; i < all.size(); ++i)
      if (all[i].GetMessageID() == id) return i;
    return all.size();
  };
  EXPECT_LT(at(20507), at(21770));
  // The client's old account name and device code stay out of the log.
  EXPECT_EQ(cap_.Text().find("old-acc"), std::string::npos);
  EXPECT_EQ(cap_.Text().find("device-9"), std::string::npos);
  EXPECT_NE(cap_.Text().find(R"("oldUsername":"db-old")"), std::string::npos);
}

TEST_F(Pipeline, LateReplyNeverAnswersTheNextLogin) {
  settings_.loginWait = 200ms;
  Apply();
  core_.Script(21770, {.kind = CoreAnswer::Kind::Hold,
                       .body = testkit::LoginByOtherReply{.userID = 1111}.Encode()});
  auto [text, err] = Login("tpa");
  EXPECT_EQ(text, k7);
  EXPECT_EQ(err.Text(), "login: user service timeout");
  EXPECT_TRUE(cap_.Text().find("other login failed") != std::string::npos);
  // The late reply lands in the slot after its waiter gave up...
  ASSERT_EQ(core_.ReleaseHeld(), 1u);
  ASSERT_TRUE(Eventually([&] {
    auto rc = server::GetReplyChannel(node_->GUID, consts::MsgIDLoginUserByOtherReplyV3);
    return rc && rc->ReplyChan->ready();
  }));
  // ...and the next login gets its own answer, not that one.
  core_.Script(21770, {.body = testkit::LoginByOtherReply{.userID = 2222}.Encode()});
  auto second = Login("tpa");
  EXPECT_FALSE(second.second) << second.second.Text();
  EXPECT_NE(second.first.find(",id=2222,"), std::string::npos) << second.first;
}

TEST_F(Pipeline, SecondAnswerToTheFirstLoginIsNotTheSecondLoginsAnswer) {
  // The user server answers the first login twice ("unknown"); the registration step holds
  // until the duplicate sits in the reply slot, so the second login is sent with it there.
  core_.Script(21770, {.kind = CoreAnswer::Kind::TwoReplies,
                       .body = testkit::LoginByOtherReply{.result = 1}.Encode()});
  core_.Script(21770, {.body = testkit::LoginByOtherReply{.userID = 3333}.Encode()});
  const pactline::UUID guid = node_->GUID;
  settings_.registerAccount = [guid](thirdparty::Params&,
                                     thirdparty::Result&) -> asio::awaitable<ReplyText> {
    asio::steady_timer t(co_await asio::this_coro::executor);
    for (int i = 0; i < 2000; ++i) {
      auto rc = server::GetReplyChannel(guid, consts::MsgIDLoginUserByOtherReplyV3);
      if (rc && rc->ReplyChan->ready()) break;
      t.expires_after(5ms);
      co_await t.async_wait(asio::use_awaitable);
    }
    co_return ReplyText{};
  };
  Apply();
  auto [text, err] = Login("tpa");
  EXPECT_FALSE(err) << err.Text();
  EXPECT_NE(text.find(",id=3333,"), std::string::npos) << text;
  EXPECT_EQ(parent_.Count(21770), 2u);
}

TEST_F(Pipeline, ConnectionClosedWhileWaiting) {
  node_->Done = std::make_shared<asiox::Event>(io_.get_executor());
  core_.Script(21770, {.kind = CoreAnswer::Kind::Hold});
  auto fut = asio::co_spawn(io_, doThirdpartyLogin("tpa", params_), asio::use_future);
  ASSERT_TRUE(parent_.WaitMessage(21770));
  node_->Done->Set();
  auto [text, err] = fut.get();
  EXPECT_EQ(text, k7);
  EXPECT_EQ(err.Text(), "login: canceled by peer");
  node_->Done.reset();
}

// Error-ratio rule: one failed verification of the resource opens its breaker.
circuitbreaker::Rule ErrorRule(std::string resource) {
  circuitbreaker::Rule r;
  r.Resource = std::move(resource);
  r.Strategy = circuitbreaker::Strategy::ErrorRatio;
  r.RetryTimeoutMs = 600000;
  r.MinRequestAmount = 1;
  r.StatIntervalMs = 600000;
  r.Threshold = 0.5;
  return r;
}

TEST_F(Pipeline, BreakerOfOneChannel) {
  ASSERT_FALSE(breakers_.LoadRules({ErrorRule("tpa"), ErrorRule("tpb"), ErrorRule("wechat")}));
  // A verifier that runs into its own deadline refuses, and the breaker counts the error.
  params_.Set("fail", "1");
  params_.Set("delay", "100");
  EXPECT_EQ(Login("tpa").first, k120);
  EXPECT_EQ(breakers_.StateOf("tpa", circuitbreaker::Strategy::ErrorRatio),
            circuitbreaker::State::Open);
  // tpa is refused before its verifier runs; tpb is not touched.
  Reset();
  int calls = verifiers_["tpa"]->calls;
  auto [text, err] = Login("tpa");
  EXPECT_EQ(text, k11);
  EXPECT_EQ(err.Text(), "verify: circuit breaker is open login");
  EXPECT_EQ(verifiers_["tpa"]->calls, calls);
  EXPECT_EQ(parent_.Count(21770), 0u);
  auto b = Login("tpb");
  EXPECT_FALSE(b.second) << b.second.Text();
  EXPECT_EQ(breakers_.StateOf("tpb", circuitbreaker::Strategy::ErrorRatio),
            circuitbreaker::State::Closed);

  // WeChat: open its breaker; a re-login (open ID, no code) still verifies, a code login not.
  params_.Set("fail", "1");
  params_.Set("code", "c");
  EXPECT_EQ(Login("wechat").first, k7);
  EXPECT_EQ(breakers_.StateOf("wechat", circuitbreaker::Strategy::ErrorRatio),
            circuitbreaker::State::Open);
  Reset();
  params_.Set("openid", "o1");
  auto re = Login("wechat");
  EXPECT_FALSE(re.second) << re.second.Text();
  EXPECT_NE(cap_.Text().find("Verify1"), std::string::npos);
  EXPECT_NE(cap_.Text().find(R"("seclogin":true)"), std::string::npos);
  params_.Set("code", "c2");
  EXPECT_EQ(Login("wechat").first, k11);
}

}  // namespace
}  // namespace brisend::other
