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

}  // namespace
}  // namespace brisend::other
