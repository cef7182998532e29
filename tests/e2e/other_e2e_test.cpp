// The channel-login front of the built brisend: message 22/23 over TCP and WebSocket,
// "/loginbyother" and "/othertest" over HTTP, the routed-reply dispatcher of the path, and
// brisend-client's channel login. These cases check what the front owns: routing, key echo,
// parse errors, texts, log lines without parameter values; the registrations routed here
// are refused by their own checks, so nothing goes upstream.
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <cstdio>
#include <string>
#include <vector>

#include "tests/e2e/harness.h"

namespace {

using namespace std::chrono_literals;
using Bytes = std::vector<uint8_t>;

#define DUMP(run) "stdout:\n" << (run).proc->Output() << "\nstderr:\n" << (run).proc->Error()

// First URI segments with the checksums of a channel login by "type" and of a WeChat login.
constexpr const char* kTypeKeyedWord = "tpboi85cw";
constexpr const char* kWechatWord = "tpdpvswhx";

const std::string kStatus7 = "return {status=7,msg=\"系统错误，请稍后重试7\"}";
const std::string kStatus120 = "return {status=120,msg=\"系统错误，请稍后重试120\"}";
const std::string kBadPhone = "return {status=120,msg=\"手机号码格式错误120\"}";
const std::string kNoUserName = "return {status=119,msg=\"用户名不能为空\"}";

// A secret-looking value that must never reach the log.
constexpr const char* kSecret = "s3cr3t-code-value";

struct Case {
  uint64_t key;
  std::string uri;
  std::string query;
  std::string text;
};

std::vector<Case> Cases() {
  const std::string q = std::string("code=") + kSecret + "&type=qq";
  return {
      // The qq verifier refuses: the pipeline's status-120 text (7 only for "wechat").
      {1, std::string(kTypeKeyedWord) + "/login", q, kStatus120},
      {0xFFFFFFFFFFFFFFFF, std::string("https://http://") + kWechatWord, q, kStatus7},
      {0x8000000000000001, " other /register", "type=phone&password=" + std::string(kSecret), kNoUserName},
      {3, "other/x/captcha", "phone=1380000000", kBadPhone},
      {4, "other/x/y/register", q, kStatus7},
      {5, "register", q, kStatus7},
      {6, "other/register", std::string("%zz=") + kSecret, kStatus7},
  };
}

testkit::ChannelLoginReply Exchange(testkit::PactClient& c, const pactline::Message& m) {
  EXPECT_FALSE(c.Send(m));
  auto r = c.WaitFor(23, 15s);
  EXPECT_TRUE(r.ok()) << (r ? "" : r.error().Text());
  if (!r) return {};
  auto parsed = testkit::ParseChannelLoginReply(*r);
  EXPECT_TRUE(parsed.has_value());
  return parsed.value_or(testkit::ChannelLoginReply{});
}

void Handshake(testkit::PactClient& c) {
  ASSERT_FALSE(c.Send(testkit::HandshakeMsg()));
  auto hs = c.WaitFor(1);
  ASSERT_TRUE(hs.ok());
  auto hr = testkit::ParseHandshakeReply(*hs);
  ASSERT_TRUE(hr && hr->result == 0);
}

TEST(E2EOther, Message22RoutesAndAnswers23OverTCPAndWebSocket) {
  e2e::Instance run;
  ASSERT_TRUE(run.Start()) << DUMP(run);

  // Before a handshake: the status-7 text, the key echoed.
  {
    auto c = run.DialTCP();
    ASSERT_TRUE(c.ok());
    auto r = Exchange(**c, testkit::ChannelLoginMsg(77, "other/register", "type=phone"));
    EXPECT_EQ(r.key, 77u);
    EXPECT_EQ(r.mark, 200u);
    EXPECT_EQ(r.text, kStatus7);
    EXPECT_TRUE(run.proc->WaitOutput("node context is empty")) << DUMP(run);
  }

  for (bool ws : {false, true}) {
    auto c = ws ? run.DialWS() : run.DialTCP();
    ASSERT_TRUE(c.ok());
    Handshake(**c);
    for (const auto& k : Cases()) {
      auto r = Exchange(**c, testkit::ChannelLoginMsg(k.key, k.uri, k.query));
      EXPECT_EQ(r.key, k.key) << k.uri;
      EXPECT_EQ(r.mark, 200u) << k.uri;
      EXPECT_EQ(r.text, k.text) << k.uri << (ws ? " ws" : " tcp");
    }
    // Bodies too short for the URI: key 0 for 8 bytes, the key itself for 9.
    pactline::Message eight(22);
    eight.SetBody(Bytes{9, 9, 9, 9, 9, 9, 9, 9});
    auto r8 = Exchange(**c, eight);
    EXPECT_EQ(r8.key, 0u);
    EXPECT_EQ(r8.text, kStatus7);
    pactline::Message nine(22);
    nine.SetBody(Bytes{2, 0, 0, 0, 0, 0, 0, 0, 1, 'a', 'b'});
    auto r9 = Exchange(**c, nine);
    EXPECT_EQ(r9.key, 2u);
    EXPECT_EQ(r9.text, kStatus7);
  }

  EXPECT_TRUE(run.proc->WaitOutput("other login response")) << DUMP(run);
  EXPECT_TRUE(run.proc->WaitOutput("unknown uri"));
  EXPECT_TRUE(run.proc->WaitOutput("\"err\":\"register: "));
  EXPECT_TRUE(run.proc->WaitOutput("bad params(invalid URL escape"));
  const std::string out = run.proc->Output() + run.proc->Error();
  EXPECT_EQ(out.find(kSecret), std::string::npos) << out;
  EXPECT_NE(out.find("\"params\":\"[code type]\""), std::string::npos) << out;
  // Nothing went upstream: the steps behind the front refuse before any exchange.
  for (uint16_t id : {21770, 20503, 20507}) EXPECT_EQ(run.platform->Parent().Count(id), 0u) << id;
}

TEST(E2EOther, LoginByOtherOverHTTP) {
  e2e::Instance run;
  ASSERT_TRUE(run.Start()) << DUMP(run);
  const uint16_t port = run.platform->Config().wsPort;

  EXPECT_EQ(e2e::Instance::HTTPBody(e2e::Instance::HTTPGet(port, "/othertest")), "ok");
  EXPECT_EQ(e2e::Instance::HTTPBody(e2e::Instance::HTTPRequest(port, "PUT", "/othertest", "x")), "ok");

  struct HTTPCase {
    std::string body;
    std::string text;
  } cases[] = {
      {"not json", kStatus7},
      {R"({"appid":"one"})", kStatus7},
      {testkit::ChannelLoginJSON("https://x/register", std::string("type=phone&captcha=") + kSecret), kNoUserName},
      // Only one scheme is removed here: "http:" stays the first segment.
      {testkit::ChannelLoginJSON("https://http://x/register", "type=phone"), kStatus7},
      {testkit::ChannelLoginJSON(" x /y/captcha", "phone=1380000000"), kBadPhone},
      // No "type": the empty channel key is not registered.
      {testkit::ChannelLoginJSON(std::string(kTypeKeyedWord) + "/login", std::string("code=") + kSecret),
       kStatus120},
      {testkit::ChannelLoginJSON("x/register", std::string("%G1=") + kSecret), kStatus7},
  };
  for (const auto& c : cases) {
    std::string answer = e2e::Instance::HTTPRequest(port, "POST", "/loginbyother", c.body);
    EXPECT_NE(answer.find(" 200 "), std::string::npos) << answer;
    EXPECT_EQ(e2e::Instance::HTTPBody(answer), c.text) << c.body;
  }
  EXPECT_TRUE(run.proc->WaitOutput("other login request")) << DUMP(run);
  const std::string out = run.proc->Output() + run.proc->Error();
  EXPECT_EQ(out.find(kSecret), std::string::npos) << out;
  for (uint16_t id : {21770, 20503, 20507}) EXPECT_EQ(run.platform->Parent().Count(id), 0u) << id;
}

TEST(E2EOther, RepliesWithoutAWaiterAreLoggedByTheDispatcher) {
  e2e::Instance run;
  ASSERT_TRUE(run.Start()) << DUMP(run);
  ASSERT_TRUE(run.platform->Parent().WaitConnected());
  std::vector<std::string> guids;
  for (uint16_t id : {21755, 21772, 20508}) {
    pactline::Message m(id);
    pactline::MsgBaseRoute route;
    route.GUID.bytes[0] = static_cast<uint8_t>(id);
    route.GUID.bytes[1] = static_cast<uint8_t>(id >> 8);
    route.FromServer = 21;
    m.SetRoute(route);
    m.SetBody(Bytes(16, 0));
    guids.push_back(route.GUID.String());
    ASSERT_TRUE(run.platform->Parent().Push(m));
  }
  // Each reaches the dispatcher and is logged with its GUID; none as a message without a
  // handler.
  for (const auto& g : guids) EXPECT_TRUE(run.proc->WaitOutput(g)) << g << DUMP(run);
  EXPECT_TRUE(run.proc->WaitOutput("client if offline")) << DUMP(run);
  const std::string all = run.proc->Output() + run.proc->Error();
  for (uint16_t id : {21755, 21772, 20508})
    EXPECT_EQ(all.find("message[id:" + std::to_string(id) + "] not found"), std::string::npos) << all;
}

// brisend-client's channel login over each transport: the reply text printed, status 1.
TEST(E2EOther, ClientChannelLogin) {
  e2e::Instance run;
  ASSERT_TRUE(run.Start()) << DUMP(run);
  const auto& cfg = run.platform->Config();
  struct Mode {
    const char* name;
    uint16_t port;
  } modes[] = {{"tcp", cfg.tcpPort}, {"ws", cfg.wsPort}, {"http", cfg.wsPort}};
  for (const auto& m : modes) {
    std::string cmd = std::string(BRISEND_CLIENT) + " " + m.name + " 127.0.0.1:" + std::to_string(m.port) +
                      " --uri other/register --param type=phone --param 'nick name=a&b' 2>&1";
    FILE* p = ::popen(cmd.c_str(), "r");
    ASSERT_NE(p, nullptr);
    std::string out;
    char buf[512];
    while (size_t n = std::fread(buf, 1, sizeof buf, p)) out.append(buf, n);
    int status = ::pclose(p);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 1) << out;
    EXPECT_NE(out.find(kNoUserName), std::string::npos) << m.name << ": " << out;
  }
  EXPECT_TRUE(run.proc->WaitOutput("\"params\":\"[nick name type]\"")) << DUMP(run);
}

}  // namespace
