// End-to-end runs of the built brisend against the local platform.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <fstream>
#include <functional>
#include <mutex>
#include <regex>
#include <thread>

#include "tests/e2e/harness.h"

namespace {

using namespace std::chrono_literals;
using e2e::Instance;

#define DUMP(run) "stdout:\n" << (run).proc->Output() << "\nstderr:\n" << (run).proc->Error()

// Everything a run writes must keep the configured secrets to itself.
void ExpectNoSecrets(const Instance& run) {
  for (const std::string& s : {run.proc->Output(), run.proc->Error()}) {
    EXPECT_EQ(s.find("dev-center-pass"), std::string::npos);
    EXPECT_EQ(s.find("dev-parent-pass"), std::string::npos);
    EXPECT_EQ(s.find("dev-secret"), std::string::npos);
  }
}

TEST(E2EStart, RegistersAtCenterAndParentThenStopsOnSigterm) {
  Instance run;
  ASSERT_TRUE(run.Start()) << DUMP(run);

  auto center = run.platform->Center().WaitRegistration();
  ASSERT_TRUE(center);
  EXPECT_EQ(center->problem, "");
  EXPECT_EQ(center->name, u"brisend-dev");
  EXPECT_EQ(center->password, u"dev-center-pass");
  EXPECT_EQ(center->version, 1u);
  auto parent = run.platform->Parent().WaitRegistration();
  ASSERT_TRUE(parent);
  EXPECT_EQ(parent->problem, "");
  EXPECT_EQ(parent->name, u"brisend-dev");
  EXPECT_EQ(parent->password, u"dev-parent-pass");  // ParentServerPass of the center's reply
  EXPECT_NE(center->guid, parent->guid);            // each link has a GUID of its own

  std::string out = run.proc->Output();
  EXPECT_TRUE(std::regex_search(out, std::regex("INFO\t[^\t]+\tversion: ")));
  EXPECT_TRUE(std::regex_search(out, std::regex("INFO\t[^\t]+\tbuildtime: ")));
  EXPECT_TRUE(std::regex_search(out, std::regex("INFO\t[^\t]+\tgoversion: \\S")));
  EXPECT_NE(out.find("load config: "), std::string::npos);
  EXPECT_NE(out.find("listening TCP on: " + std::to_string(run.platform->Config().tcpPort)),
            std::string::npos);
  // The order the start-up runs in: links, then the dictionary, then the listeners.
  size_t parentLine = out.find("dial and register parent(");
  size_t dictLine = out.find("fetch dictionary");
  size_t tcpLine = out.find("listening TCP on: ");
  size_t ready = out.find("start login success");
  EXPECT_LT(parentLine, dictLine);
  EXPECT_LT(dictLine, tcpLine);
  EXPECT_LT(tcpLine, ready);

  // The diagnostics pages are not served on the public client port.
  std::string dbg = Instance::HTTPGet(run.platform->Config().wsPort, "/debug/pprof/");
  EXPECT_EQ(dbg.find("/debug/pprof/</title>"), std::string::npos) << dbg;
  // Port 6060 is one for the machine: when this run holds it (its command line names this
  // run's folder), it serves the pages and the rest of the route table as well.
  std::string cmdline = Instance::HTTPBody(Instance::HTTPGet(6060, "/debug/pprof/cmdline"));
  if (cmdline.find(run.dir) != std::string::npos) {
    EXPECT_EQ(Instance::HTTPBody(Instance::HTTPGet(6060, "/logintest")), "ok");
  }

  run.proc->Signal(SIGTERM);
  EXPECT_EQ(run.proc->WaitExit(), 0) << DUMP(run);
  EXPECT_NE(run.proc->Output().find("stop login done"), std::string::npos) << DUMP(run);
  ExpectNoSecrets(run);
}

// With the diagnostics port taken (by this test, or by a parallel run that holds it), the
// service starts and serves all the same, without a word about it.
TEST(E2EStart, RunsWhenTheDiagnosticsPortIsTaken) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(fd, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(6060);
  bool held = ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 && ::listen(fd, 1) == 0;
  if (!held) {
    ::close(fd);
    fd = -1;  // someone else holds it: the port is taken either way
  }
  Instance run;
  ASSERT_TRUE(run.Start()) << DUMP(run);
  auto c = run.DialTCP();
  ASSERT_TRUE(c) << c.error().Text();
  ASSERT_FALSE((*c)->Send(testkit::HeartbeatMsg({1, 2, 3, 4})));
  EXPECT_TRUE((*c)->WaitFor(pactline::MsgIDKeepAlive));
  EXPECT_EQ(run.proc->Output().find(":6060"), std::string::npos);
  EXPECT_EQ(run.proc->Error(), "");
  if (fd >= 0) ::close(fd);
}

TEST(E2EStart, SigintStopsLikeSigterm) {
  Instance run;
  ASSERT_TRUE(run.Start()) << DUMP(run);
  run.proc->Signal(SIGINT);
  EXPECT_EQ(run.proc->WaitExit(), 0) << DUMP(run);
  EXPECT_NE(run.proc->Output().find("stop login done"), std::string::npos);
}

// SIGTERM while an HTTP login waits for the user server: the stop waits for that request,
// which still gets its answer, and only then logs "stop login done".
TEST(E2EStop, WaitsForAnHTTPRequestInProgress) {
  std::mutex mu;  // outlive the platform, whose hook uses them
  std::optional<pactline::Message> held;
  Instance run;
  run.platform->Parent().SetHook(21773, [&](const pactline::Message& req) {
    std::lock_guard lk(mu);
    held = req;
    return std::vector<pactline::Message>{};  // answered later, by hand
  });
  ASSERT_TRUE(run.Start()) << DUMP(run);
  std::string answer;
  std::jthread client([&] {  // joins on every way out
    answer = Instance::HTTPRequest(
        run.platform->Config().wsPort, "POST", "/loginbyguest",
        R"({"appid":1002,"channelid":200,"clienttype":16388,)"
        R"("devicecode":"dev-1","username":"0a1b2c3d4e5f60718293a4b5c6d7e8f9"})");
  });
  ASSERT_TRUE(run.platform->Parent().WaitMessage(21773)) << DUMP(run);
  run.proc->Signal(SIGTERM);
  EXPECT_FALSE(run.proc->WaitOutput("stop login done", 500ms)) << DUMP(run);
  EXPECT_FALSE(run.proc->Exited());
  // Further stop signals change nothing: the stop goes on waiting for the request.
  run.proc->Signal(SIGTERM);
  run.proc->Signal(SIGINT);
  EXPECT_FALSE(run.proc->WaitOutput("stop login done", 300ms)) << DUMP(run);
  EXPECT_FALSE(run.proc->Exited());

  testkit::Bytes body;
  {
    std::lock_guard lk(mu);
    ASSERT_TRUE(held);
    body.assign(held->GetBody().begin() + 8, held->GetBody().begin() + 80);  // user name
    body.push_back(0);                                                       // result
    for (uint8_t b : {0x39, 0x30, 0, 0, 0, 0, 0, 0}) body.push_back(b);      // user 12345, hall 0
    body.insert(body.end(), 16, 0x5A);                                       // login GUID
    ASSERT_TRUE(run.platform->Parent().Push(testkit::ReplyTo(*held, 21742, body)));
  }
  client.join();
  EXPECT_NE(answer.find("\"status\":0"), std::string::npos) << answer;
  EXPECT_EQ(run.proc->WaitExit(), 0) << DUMP(run);
  EXPECT_NE(run.proc->Output().find("stop login done"), std::string::npos) << DUMP(run);
}

// Start-up failures: status 2, the failing step's text on standard error, never ready.
// How far the start-up got before it failed: which fakes saw a registration.
enum class Reached { Nothing, Center, CenterAndParent };

struct FailCase {
  const char* name;
  std::function<void(Instance&)> setup;
  const char* stderrText;
  Reached reached;
};

void PrintTo(const FailCase& c, std::ostream* os) {
  *os << c.name;
}

class E2EStartFailure : public ::testing::TestWithParam<FailCase> {};

std::string WithoutLine(std::string yaml, const std::string& prefix) {
  size_t p = yaml.find(prefix);
  if (p != std::string::npos) yaml.erase(p, yaml.find('\n', p) - p + 1);
  return yaml;
}

TEST_P(E2EStartFailure, EndsWithStatus2AndTheError) {
  const FailCase& c = GetParam();
  Instance run;
  c.setup(run);
  ASSERT_TRUE(run.Start(false));
  EXPECT_EQ(run.proc->WaitExit(20s), 2) << DUMP(run);
  EXPECT_NE(run.proc->Error().find(c.stderrText), std::string::npos) << DUMP(run);
  std::string out = run.proc->Output();
  EXPECT_EQ(out.find("start login success"), std::string::npos);
  EXPECT_EQ(out.find("listening TCP on"), std::string::npos);
  bool center = c.reached != Reached::Nothing;
  bool parent = c.reached == Reached::CenterAndParent;
  EXPECT_EQ(run.platform->Center().WaitRegistration(0, center ? 5s : 0ms).has_value(), center);
  EXPECT_EQ(run.platform->Parent().WaitRegistration(0, parent ? 5s : 0ms).has_value(), parent);
  ExpectNoSecrets(run);
}

uint16_t ClosedPort() {
  return testkit::PickFreePort();
}

INSTANTIATE_TEST_SUITE_P(
    Cases, E2EStartFailure,
    ::testing::Values(
        FailCase{"NoCenter",
                 [](Instance& r) {
                   r.platform->Config().centerAddr = "127.0.0.1:" + std::to_string(ClosedPort());
                 },
                 "refused", Reached::Nothing},
        FailCase{"CenterRefuses",
                 [](Instance& r) {
                   testkit::CenterReply reply;
                   reply.code = 5;
                   r.platform->Center().SetRegisterAnswer(
                       testkit::RegisterAnswer::Reply(reply.Encode()));
                 },
                 "register code: 5", Reached::Center},
        FailCase{"MissingLogSection",
                 [](Instance& r) {
                   r.customYAML = true;
                   r.WriteServiceYAML(WithoutLine(r.platform->ServiceYAML(), "log: "));
                 },
                 "log", Reached::Nothing},
        FailCase{"WrongValueType",
                 [](Instance& r) {
                   r.customYAML = true;
                   r.WriteServiceYAML("tcp_port: many\n" +
                                      WithoutLine(r.platform->ServiceYAML(), "tcp_port:"));
                 },
                 "tcp_port", Reached::Nothing},
        FailCase{"NoConfigurationFile",
                 [](Instance& r) {
                   r.customYAML = true;
                   r.WriteServiceYAML("");
                 },
                 "brisend.yaml", Reached::Nothing},
        FailCase{"BadMetricsNamespace",
                 [](Instance& r) {
                   r.customYAML = true;
                   std::string y = r.platform->ServiceYAML();
                   y.replace(y.find("namespace: login"), 16, "namespace: 1-bad");
                   r.WriteServiceYAML(y);
                 },
                 "invalid metrics namespace", Reached::CenterAndParent},
        FailCase{"DictionaryUnreachable",
                 [](Instance& r) {
                   r.platform->Config().dictionaryURL =
                       "http://127.0.0.1:" + std::to_string(ClosedPort()) + "/words.txt";
                 },
                 "failed to fetch dict", Reached::CenterAndParent},
        FailCase{"DictionaryNotFound",
                 [](Instance& r) {
                   r.platform->Config().dictionaryURL = r.platform->Http().URL("/missing.txt");
                 },
                 "dict", Reached::CenterAndParent},
        FailCase{"DictionaryURLEmpty", [](Instance& r) { r.platform->Config().dictionaryURL = ""; },
                 "dictionary url empty", Reached::CenterAndParent}),
    [](const ::testing::TestParamInfo<FailCase>& i) { return std::string(i.param.name); });

// A TCP client port that cannot be opened ends the start-up like any failing step.
TEST(E2EListener, TCPPortTakenEndsStartUp) {
  Instance run;
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(fd, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(run.platform->Config().tcpPort);
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  ASSERT_EQ(::listen(fd, 1), 0);
  ASSERT_TRUE(run.Start(false));
  EXPECT_EQ(run.proc->WaitExit(20s), 2) << DUMP(run);
  EXPECT_NE(run.proc->Error().find("in use"), std::string::npos) << DUMP(run);
  EXPECT_EQ(run.proc->Output().find("start login success"), std::string::npos);
  ::close(fd);
}

// A WebSocket/HTTP port that cannot be opened ends the process too, with status 2 and the
// error's text, though its listener opens in a task of its own (possibly after the ready line).
TEST(E2EListener, WebSocketPortTakenEndsTheProcess) {
  Instance run;
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(fd, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(run.platform->Config().wsPort);
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  ASSERT_EQ(::listen(fd, 1), 0);
  ASSERT_TRUE(run.Start(false));
  EXPECT_EQ(run.proc->WaitExit(20s), 2) << DUMP(run);
  EXPECT_NE(run.proc->Error().find("in use"), std::string::npos) << DUMP(run);
  EXPECT_EQ(run.proc->Output().find("listening WS on"), std::string::npos);
  EXPECT_EQ(run.proc->Output().find("stop login done"), std::string::npos);
  ::close(fd);
}

// A closed center or parent link ends the process with 255 after a pause of 2 to 4 s.
class E2ELinkLost : public ::testing::TestWithParam<bool> {};

TEST_P(E2ELinkLost, EndsWith255AfterAPause) {
  bool center = GetParam();
  Instance run;
  ASSERT_TRUE(run.Start()) << DUMP(run);
  auto t0 = std::chrono::steady_clock::now();
  (center ? run.platform->Center() : run.platform->Parent()).CloseConnection();
  EXPECT_EQ(run.proc->WaitExit(20s), 255) << DUMP(run);
  // The pause is 2 to 4 s: never sooner than the shortest, and not much later than the
  // longest (the upper bound leaves room for a loaded machine).
  auto took = std::chrono::steady_clock::now() - t0;
  EXPECT_GE(took, 1900ms);
  EXPECT_LT(took, 7s);
  EXPECT_NE(run.proc->Output().find("close socket: "), std::string::npos) << DUMP(run);
  EXPECT_EQ(run.proc->Output().find("stop login done"), std::string::npos);
}

INSTANTIATE_TEST_SUITE_P(Links, E2ELinkLost, ::testing::Values(true, false),
                         [](const ::testing::TestParamInfo<bool>& i) {
                           return i.param ? "Center" : "Parent";
                         });

// Both links send heartbeats every center.timeout seconds and answer routed commands on the
// link they came on.
TEST(E2ELinks, HeartbeatsAndRoutedCommands) {
  testkit::BrisendConfig cfg;
  cfg.linkTimeout = 1;
  Instance run(cfg);
  ASSERT_TRUE(run.Start()) << DUMP(run);
  for (testkit::FakeUpstream* up : {&run.platform->Center(), &run.platform->Parent()}) {
    EXPECT_TRUE(up->WaitMessage(pactline::MsgIDKeepAlive, 0, 10s)) << DUMP(run);
    ASSERT_TRUE(up->PushCommand(9, u"lua note=1", 1));
    auto reply = up->WaitMessage(0x500E, 0, 10s);
    ASSERT_TRUE(reply) << DUMP(run);
    EXPECT_EQ(testkit::CommandReplyID(reply->GetBody()), 9);
    EXPECT_EQ(testkit::CommandReplyText(reply->GetBody()), u"command(lua note=1) decode failed");
  }
}

TEST(E2EConsole, AnswersCommands) {
  Instance run;
  ASSERT_TRUE(run.Start()) << DUMP(run);
  struct {
    const char* cmd;
    const char* reply;
  } cases[] = {
      {"info", "exec cmd success"},
      {"info\n", "unknow cmd: info\n"},
      {"reload", "exec cmd success"},
      {"lua LOCKHALL(12, 13)", "exec cmd success"},
      {"lua ADDIP(10.0.0.1, 1, 9)", "ill-arguments"},
      {"lua nonsense", "'lua nonsense' is not supported "},
      {"set", ""},  // a fault: logged, answered with nothing
      {"set log_level debug", "exec cmd success"},
  };
  for (const auto& c : cases) EXPECT_EQ(run.Console(c.cmd), c.reply) << c.cmd;
  EXPECT_TRUE(run.proc->WaitOutput("exec info"));
  EXPECT_TRUE(run.proc->WaitOutput("exec reload"));
  EXPECT_TRUE(run.proc->WaitOutput("\tpanic:"));

  // The level switch took effect: heartbeat answers are logged at debug level now.
  auto c = run.DialTCP();
  ASSERT_TRUE(c) << c.error().Text();
  ASSERT_FALSE((*c)->Send(testkit::HeartbeatMsg({1, 2, 3, 4})));
  ASSERT_TRUE((*c)->WaitFor(pactline::MsgIDKeepAlive));
  EXPECT_TRUE(run.proc->WaitOutput("send heartbeat response")) << DUMP(run);
}

TEST(E2EConsole, NoSocketWhenClosed) {
  testkit::BrisendConfig cfg;
  cfg.openCmdline = false;
  Instance run(cfg);
  // A stale socket file of an earlier run stays where it is.
  { std::ofstream(run.dir + "/brisend.sock") << "stale"; }
  ASSERT_TRUE(run.Start()) << DUMP(run);
  EXPECT_EQ(run.Console("info"), "");
  std::ifstream f(run.dir + "/brisend.sock");
  std::string s;
  f >> s;
  EXPECT_EQ(s, "stale");
}

// A client over TCP or WebSocket: handshake, heartbeats, and a guest login through the
// fake parent server.
class E2EClient : public ::testing::TestWithParam<bool> {};

TEST_P(E2EClient, HandshakeHeartbeatsAndGuestLogin) {
  bool ws = GetParam();
  Instance run;
  ASSERT_TRUE(run.Start()) << DUMP(run);
  auto dial = ws ? run.DialWS() : run.DialTCP();
  ASSERT_TRUE(dial) << dial.error().Text();
  auto& c = *dial;

  // A heartbeat's answer echoes the first 4 body bytes (zeros for a shorter body).
  ASSERT_FALSE(c->Send(testkit::HeartbeatMsg({1, 2, 3, 4, 5, 6, 7, 8})));
  auto hb = c->WaitFor(pactline::MsgIDKeepAlive);
  ASSERT_TRUE(hb) << hb.error().Text();
  EXPECT_EQ(hb->GetBody(), (std::vector<uint8_t>{1, 2, 3, 4}));
  ASSERT_FALSE(c->Send(testkit::HeartbeatMsg({9, 9})));
  hb = c->WaitFor(pactline::MsgIDKeepAlive);
  ASSERT_TRUE(hb) << hb.error().Text();
  EXPECT_EQ(hb->GetBody(), (std::vector<uint8_t>{0, 0, 0, 0}));

  ASSERT_FALSE(c->Send(testkit::HandshakeMsg()));
  auto m = c->WaitFor(1);
  ASSERT_TRUE(m) << m.error().Text();
  auto hs = testkit::ParseHandshakeReply(*m);
  ASSERT_TRUE(hs);
  EXPECT_EQ(hs->result, 0);
  EXPECT_NE(hs->guid, (std::array<uint8_t, 16>{}));

  std::array<uint8_t, 16> device{0x0A, 0x1B};
  ASSERT_FALSE(c->Send(testkit::GuestLoginMsg(device)));
  auto reply = c->Receive(15s);
  while (reply && reply->GetMessageID() != 3 && reply->GetMessageID() != 4) reply = c->Receive(15s);
  ASSERT_TRUE(reply) << reply.error().Text() << DUMP(run);
  auto g = testkit::ParseGuestLoginReply(*reply);
  ASSERT_TRUE(g);
  ASSERT_TRUE(g->ok) << "refused with " << int(g->result) << "\n" << DUMP(run);
  EXPECT_EQ(g->userID, 100001u);
  EXPECT_EQ(g->hallPort,
            ws ? testkit::DevPlatform::kInnerHallPort : testkit::DevPlatform::kHallPort);
  if (ws) {  // the mini-game form: forwarding domain, "/", the scrambled hall address
    EXPECT_EQ(g->hallIP.rfind(std::string(testkit::DevPlatform::kMiniGameAgent) + "/", 0), 0u)
        << g->hallIP;
  } else {
    EXPECT_EQ(g->hallIP, "127.0.0.1");
  }
  // The user server saw the device GUID as the account's name.
  auto req = run.platform->Parent().WaitMessage(21773);
  ASSERT_TRUE(req);
  ASSERT_GE(req->GetBody().size(), 16u);
  EXPECT_EQ(req->GetBody()[8], '0');
  EXPECT_EQ(req->GetBody()[10], 'A');
  ExpectNoSecrets(run);
}

INSTANTIATE_TEST_SUITE_P(Transports, E2EClient, ::testing::Values(false, true),
                         [](const ::testing::TestParamInfo<bool>& i) {
                           return i.param ? "WebSocket" : "TCP";
                         });

// A WebSocket client announcing "datatype: 2" sends its messages base64-encoded; the
// answers come back as plain binary messages.
TEST(E2EWebSocket, Base64Input) {
  Instance run;
  ASSERT_TRUE(run.Start()) << DUMP(run);
  auto dial = run.DialWS({{"datatype", "2"}});
  ASSERT_TRUE(dial) << dial.error().Text();
  auto wire = testkit::HeartbeatMsg({5, 6, 7, 8}).Encode();
  ASSERT_TRUE(wire);
  static const char* t = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::vector<uint8_t> b64;
  const auto& w = *wire;
  for (size_t i = 0; i < w.size(); i += 3) {
    uint32_t v = uint32_t(w[i]) << 16 | (i + 1 < w.size() ? uint32_t(w[i + 1]) << 8 : 0) |
                 (i + 2 < w.size() ? w[i + 2] : 0);
    b64.push_back(t[(v >> 18) & 63]);
    b64.push_back(t[(v >> 12) & 63]);
    b64.push_back(i + 1 < w.size() ? t[(v >> 6) & 63] : '=');
    b64.push_back(i + 2 < w.size() ? t[v & 63] : '=');
  }
  ASSERT_FALSE((*dial)->SendRaw(b64));
  auto hb = (*dial)->WaitFor(pactline::MsgIDKeepAlive);
  ASSERT_TRUE(hb) << hb.error().Text() << DUMP(run);
  EXPECT_EQ(hb->GetBody(), (std::vector<uint8_t>{5, 6, 7, 8}));
}

// "/metrics" answers whether or not `open` is set; only with it set are request durations
// recorded.
class E2EMetrics : public ::testing::TestWithParam<bool> {};

TEST_P(E2EMetrics, RequestDurationsOnlyWhenOpen) {
  bool open = GetParam();
  testkit::BrisendConfig cfg;
  cfg.prometheusOpen = open;
  Instance run(cfg);
  ASSERT_TRUE(run.Start()) << DUMP(run);
  auto c = run.DialTCP();
  ASSERT_TRUE(c) << c.error().Text();
  ASSERT_FALSE((*c)->Send(testkit::HandshakeMsg()));
  ASSERT_TRUE((*c)->WaitFor(1));
  // The observation follows the reply; look again until it shows (bounded). Closed, the
  // page is read after a pause that an observation would have fitted in.
  std::string page;
  for (int i = 0; i < (open ? 100 : 1); ++i) {
    std::this_thread::sleep_for(open ? 50ms : 300ms);
    page = Instance::HTTPGet(run.platform->Config().metricsPort, "/metrics");
    if (page.find("method=\"checkversionv2\"") != std::string::npos) break;
  }
  EXPECT_NE(page.find("200 OK"), std::string::npos) << page;
  if (open) {
    EXPECT_NE(page.find("login_dev_request_duration_bucket"), std::string::npos) << page;
    EXPECT_NE(page.find("method=\"checkversionv2\""), std::string::npos) << page;
    EXPECT_NE(page.find("mode=\"dev\""), std::string::npos) << page;
  } else {
    EXPECT_EQ(page.find("login_dev_request_duration_bucket"), std::string::npos) << page;
  }
}

INSTANTIATE_TEST_SUITE_P(Open, E2EMetrics, ::testing::Values(true, false),
                         [](const ::testing::TestParamInfo<bool>& i) {
                           return i.param ? "Set" : "Unset";
                         });

}  // namespace
