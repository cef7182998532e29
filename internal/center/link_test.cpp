// The center and parent links over real sockets against the fake platform servers.
#include "internal/center/link.h"

#include <gtest/gtest.h>

#include <atomic>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/use_future.hpp>
#include <future>
#include <thread>

#include "configs/configs.h"
#include "internal/pkg/log/log.h"
#include "testkit/platform/platform.h"

namespace brisend::center {
namespace {
namespace asio = boost::asio;
using namespace std::chrono_literals;
using testkit::FakeUpstream;
using testkit::RegisterAnswer;

// Runs Links against two fake servers on the local host, one as the center and one as the parent.
// The fixture's single I/O thread runs the sockets and handlers while the test thread blocks in
// Dial() or polls with eventually(). Each case scripts the registration answers, dials, then
// checks what the fakes received, what Links stored or what was logged. Exit and pause are
// replaced in SetUp(), so a closed link records a code instead of ending the test process. The
// last test covers only the mapping from configuration to Settings.
template <class Pred>
bool eventually(Pred p) {
  // 4000 rounds of 5 ms give about 20 seconds before giving up. One last check after the loop
  // catches a change made during the final sleep.
  for (int i = 0; i < 4000; ++i) {
    if (p()) return true;
    std::this_thread::sleep_for(5ms);
  }
  return p();
}

class LinkTest : public ::testing::Test {
 protected:
  void SetUp() override {
    Register();
    // One I/O thread: anything that blocked it would stall every link.
    threads_.emplace_back([this] { io_.run(); });
    // Both links may close in one test, and setting a promise twice throws, so the exchange lets
    // only the first exit through.
    links_->SetExit([this](int code) {
      if (!exited_.exchange(true)) exitCode_.set_value(code);
    });
    links_->SetPause([] { return std::chrono::milliseconds(0); });
    reply_.id = 4242;
    reply_.parentIP = u"127.0.0.1";
    // The center's answer tells Links where the parent is, so it must carry the port that this
    // run's fake parent was given.
    reply_.parentPort = parent_.Port();
    center_.SetRegisterAnswer(RegisterAnswer::Reply(reply_.Encode()));
  }
  void TearDown() override {
    // Closing the sockets ends their tasks. Only then can run() return once the work guard is
    // released, and the join below depends on that.
    if (auto s = links_->GetCenterSocket()) s->Close();
    if (auto s = links_->GetParentSocket()) s->Close();
    // Let every task of the links finish (the exit pause is short here), so nothing is left.
    work_.reset();
    for (auto& t : threads_) t.join();
  }
  // Heartbeats are off by default, so they do not mix with the messages a test counts. The
  // 2-second reply limit keeps the unanswered case short, against a default of 20.
  Settings settings(int64_t timeout = 0) {
    Settings s;
    s.centerIP = "127.0.0.1";
    s.centerPort = center_.Port();
    s.timeout = timeout;
    s.password = "center-pw";
    s.localName = "login-test";
    s.version = 9;
    s.replyTimeout = 2s;
    return s;
  }
  utils::Error Dial(Settings s) {
    links_->Configure(std::move(s), io_.get_executor(), &halls_);
    // Blocks the test thread while the fixture's I/O thread does the work. No strand is needed as
    // in Init(), because one thread runs the whole context.
    return asio::co_spawn(io_, links_->DialCenterAndParent(), asio::use_future).get();
  }

  // The context is declared before the sockets' owners, so it is destroyed after them.
  asio::io_context io_;
  asio::executor_work_guard<asio::io_context::executor_type> work_{io_.get_executor()};
  std::vector<std::thread> threads_;
  FakeUpstream center_;
  FakeUpstream parent_;
  testkit::CenterReply reply_;
  // A separate directory keeps the halls of one test out of the process-wide one and out of the
  // next test.
  hall::Directory halls_;
  std::shared_ptr<Links> links_ = std::make_shared<Links>();
  std::atomic<bool> exited_{false};
  std::promise<int> exitCode_;
};

TEST_F(LinkTest, RegistersWithCenterThenParent) {
  bool asked = false;  // with local_name set the naming service is not asked
  links_->SetNameLookup([&](const std::string&) -> asio::awaitable<utils::Result<std::string>> {
    asked = true;
    co_return std::string("from-service");
  });
  ASSERT_FALSE(Dial(settings()));
  EXPECT_FALSE(asked);
  auto creg = center_.WaitRegistration();
  auto preg = parent_.WaitRegistration();
  ASSERT_TRUE(creg && preg);
  EXPECT_EQ(creg->problem, "");
  EXPECT_EQ(preg->problem, "");
  EXPECT_EQ(creg->name, u"login-test");
  EXPECT_EQ(creg->password, u"center-pw");
  EXPECT_EQ(creg->version, 9u);
  // Each link registers with the GUID of its own socket, so the two registrations are compared
  // with different sockets.
  EXPECT_EQ(creg->guid, links_->GetCenterSocket()->GetGuid().bytes);
  EXPECT_EQ(preg->guid, links_->GetParentSocket()->GetGuid().bytes);
  EXPECT_EQ(preg->name, u"login-test");
  // No parent password in the reply: the built one.
  std::string built = ParentPassword(4242, kDefaultParentPasswordKey);
  // The built password is compared character by character after widening, because the wire carries
  // UTF-16.
  EXPECT_EQ(preg->password, std::u16string(built.begin(), built.end()));
  EXPECT_EQ(built.substr(0, 8), "00000000");

  auto ls = links_->GetLoginServer();
  EXPECT_EQ(ls->ID, 4242u);
  EXPECT_EQ(ls->Name, u"login-test");
  EXPECT_EQ(ls->ParentServerPort, parent_.Port());
  EXPECT_EQ(links_->GetGuid(), reply_.guid);
  // Registration alone announces no user server; only a notice does, so the pointer is still null.
  EXPECT_FALSE(links_->GetUserServer());
}

// The name is cut to 40 characters and the passwords to 20. The 45-character name therefore
// arrives as 40, and the parent password ends after "parent-secret-longer", which is exactly 20.
TEST_F(LinkTest, NamesAndPasswordsAreCutOnTheWireOnly) {
  reply_.parentPass = u"parent-secret-longer-than-twenty";
  center_.SetRegisterAnswer(RegisterAnswer::Reply(reply_.Encode()));
  auto s = settings();
  s.localName = std::string(45, 'n');
  s.password = std::string(25, 'p');
  ASSERT_FALSE(Dial(s));
  auto creg = center_.WaitRegistration();
  auto preg = parent_.WaitRegistration();
  ASSERT_TRUE(creg && preg);
  EXPECT_EQ(creg->name, std::u16string(40, u'n'));
  EXPECT_EQ(creg->password, std::u16string(20, u'p'));
  EXPECT_EQ(preg->name, std::u16string(40, u'n'));
  EXPECT_EQ(preg->password, u"parent-secret-longer");
  // Links keeps the name as it was before the cut, so both registrations start from the same full
  // text.
  EXPECT_EQ(links_->GetLoginServer()->Name, std::u16string(45, u'n'));
}

TEST_F(LinkTest, ServiceNameFromTheNamingService) {
  auto s = settings();
  s.localName.clear();
  s.appName = "login-app";
  std::string asked;
  links_->SetNameLookup([&](const std::string& app) -> asio::awaitable<utils::Result<std::string>> {
    asked = app;
    co_return std::string("named-by-service");
  });
  ASSERT_FALSE(Dial(s));
  EXPECT_EQ(asked, "login-app");
  EXPECT_EQ(center_.WaitRegistration()->name, u"named-by-service");

  // The second dial reuses the same Links with a lookup that succeeds but returns nothing. The
  // connection to the center is made, and the empty name stops it before a registration is sent.
  links_->SetNameLookup([](const std::string&) -> asio::awaitable<utils::Result<std::string>> {
    co_return std::string();
  });
  EXPECT_EQ(Dial(s).Text(), "service name is empty");
}

// Each row gives the answers of both servers and the exact error text expected. In the rows where
// the center fails, the parent's answer is never used, because the first error ends the dialling.
TEST_F(LinkTest, RegistrationFailures) {
  auto full = reply_.Encode();
  struct Case {
    const char* name;
    RegisterAnswer center;
    RegisterAnswer parent;
    std::string err;
  };
  testkit::CenterReply code5;
  code5.code = 5;
  const std::vector<Case> cases = {
      {"center code 5", RegisterAnswer::Reply(code5.Encode()), RegisterAnswer::Reply({}),
       "register code: 5"},
      {"center reply of 17 bytes", RegisterAnswer::Reply(testkit::Bytes(17, 0)),
       RegisterAnswer::Reply({}), "bad message"},
      {"center reply of 10 bytes", RegisterAnswer::Reply(testkit::Bytes(10, 0)),
       RegisterAnswer::Reply({}), "bad message"},
      {"center reply cut short",
       RegisterAnswer::Reply(testkit::Bytes(full.begin(), full.end() - 3)),
       RegisterAnswer::Reply({}), "bad message"},
      {"center never answers", RegisterAnswer::NoAnswer(), RegisterAnswer::Reply({}), "timeout"},
      {"center closes", RegisterAnswer::Close(), RegisterAnswer::Reply({}), "stop"},
      {"parent code 3", RegisterAnswer::Reply(full), RegisterAnswer::Reply(testkit::ParentReply(3)),
       "register code: 3"},
      {"parent reply of 5 bytes", RegisterAnswer::Reply(full),
       RegisterAnswer::Reply(testkit::Bytes(5, 0)), "unexpected EOF"},
      {"parent reply empty", RegisterAnswer::Reply(full), RegisterAnswer::Reply({}), "EOF"},
      {"parent closes", RegisterAnswer::Reply(full), RegisterAnswer::Close(), "stop"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Fresh servers and a fresh Links for each row keep a closed connection or stored reply from
    // affecting the next.
    FakeUpstream center, parent;
    testkit::CenterReply r = reply_;
    r.parentPort = parent.Port();
    auto ans = c.center;
    // A body equal to full marks the rows in which the center succeeds. It is encoded again with
    // this row's parent port, since full was built with the port of the fixture's parent.
    if (ans.body == full) ans.body = r.Encode();
    center.SetRegisterAnswer(ans);
    parent.SetRegisterAnswer(c.parent);
    auto s = settings();
    s.centerPort = center.Port();
    auto links = std::make_shared<Links>();
    // Every row ends with a closed link, so the exit must do nothing here; the default one would
    // end the test run.
    links->SetExit([](int) {});
    links->SetPause([] { return std::chrono::milliseconds(0); });
    links->Configure(s, io_.get_executor(), &halls_);
    auto err = asio::co_spawn(io_, links->DialCenterAndParent(), asio::use_future).get();
    EXPECT_EQ(err.Text(), c.err);
    // The link that failed is closed.
    bool parentFailed = c.center.body == full;
    // The same marker tells which link failed: with a good center reply, the error can only have
    // come from the parent.
    EXPECT_TRUE(parentFailed ? parent.WaitDisconnected() : center.WaitDisconnected());
  }
}

// Starting a server and destroying it yields a port that was free a moment ago and has no
// listener, so the connection is refused without waiting for the dial time-out.
TEST_F(LinkTest, UnreachableCenter) {
  uint16_t port;
  {
    FakeUpstream gone;
    port = gone.Port();
  }
  auto s = settings();
  s.centerPort = port;
  log::Capture cap;
  auto err = Dial(s);
  EXPECT_TRUE(err);
  EXPECT_NE(cap.Text().find("dail center(127.0.0.1:" + std::to_string(port) + ") error"),
            std::string::npos)
      << cap.Text();
}

// The center's reply names port 1, so the dial can succeed only if the configured gateway replaces
// that address.
TEST_F(LinkTest, LocalGatewayReplacesTheParentAddress) {
  reply_.parentIP = u"127.0.0.1";
  reply_.parentPort = 1;  // nothing listens there
  center_.SetRegisterAnswer(RegisterAnswer::Reply(reply_.Encode()));
  auto s = settings();
  s.localGateway = parent_.Address();
  log::Capture cap;
  ASSERT_FALSE(Dial(s));
  EXPECT_TRUE(parent_.WaitRegistration());
  auto t = cap.Text();
  EXPECT_NE(t.find("gateway"), std::string::npos);
  EXPECT_NE(t.find("dial and register parent(" + parent_.Address() + ") success"),
            std::string::npos)
      << t;
}

// Sends a notice down each link and expects both to reach the same Links state, then checks that
// every command is answered on its own link.
TEST_F(LinkTest, NoticesAndCommandsOnBothLinks) {
  ASSERT_FALSE(Dial(settings()));
  ASSERT_TRUE(center_.PushNotice(0x7006, testkit::CommonServerBody(12, 5, 0x0A000001, 8000)));
  ASSERT_TRUE(parent_.PushNotice(0x7006, testkit::CommonServerBody(30, 3, 0x7F000001, 9100)));
  // The two notices travel on separate connections, so neither order is certain and each effect is
  // awaited by itself. Hall 12 must also be present before the command below refers to it.
  ASSERT_TRUE(eventually([&] { return halls_.Copy().hallList.count(12) == 1; }));
  ASSERT_TRUE(eventually([&] { return links_->GetUserServer() != nullptr; }));
  EXPECT_EQ(links_->GetUserServer()->Port, 9100);

  ASSERT_TRUE(center_.PushCommand(7, u"lua ADDIP('10.0.0.1', 12, 3)", 1, 2, 4242));
  auto rep = center_.WaitMessage(0x500E);
  ASSERT_TRUE(rep);
  EXPECT_EQ(testkit::CommandReplyID(rep->GetBody()), 7);
  EXPECT_EQ(testkit::CommandReplyText(rep->GetBody()), u"");
  ASSERT_TRUE(rep->GetRoute());
  // The reply leaves from 4242, this server's ID, towards 2: the handler has exchanged the two
  // ends of the command's route.
  EXPECT_EQ(rep->GetRoute()->FromServer, 4242);
  EXPECT_EQ(rep->GetRoute()->ToServer, 2);
  EXPECT_EQ(rep->GetRoute()->ServerType, 4);
  // The last argument of the command, 3, lands at index 2 of the groups, and the hall added there
  // is 12.
  EXPECT_EQ(halls_.Copy().groups[2].List, std::vector<uint32_t>{12});

  // Answered on the link the command came on.
  ASSERT_TRUE(parent_.PushCommand(8, u"LUA LOCKHALL(1)", 1));
  auto prep = parent_.WaitMessage(0x500E);
  ASSERT_TRUE(prep);
  EXPECT_EQ(testkit::CommandReplyText(prep->GetBody()), u"command(lua lockhall(1)) not supported");
  // Still one reply at the center after the second command, so that answer went to the parent
  // alone.
  EXPECT_EQ(center_.Count(0x500E), 1u);

  ASSERT_TRUE(center_.PushNotice(0x7007, testkit::LeaveBody(12, 5)));
  ASSERT_TRUE(eventually([&] { return halls_.Copy().hallList.count(12) == 0; }));
}

// A timeout of 1 gives a one-second interval on both links, so a keep-alive must arrive at each
// fake server.
TEST_F(LinkTest, HeartbeatsFlowAndPeerHeartbeatsAreNotAnswered) {
  ASSERT_FALSE(Dial(settings(1)));
  auto hb = center_.WaitMessage(pactline::MsgIDKeepAlive);
  ASSERT_TRUE(hb);
  EXPECT_EQ(hb->GetBody().size(), 8u);
  EXPECT_TRUE(parent_.WaitMessage(pactline::MsgIDKeepAlive));
}

TEST_F(LinkTest, NoHeartbeatsWithTimeoutZero) {
  ASSERT_FALSE(Dial(settings(0)));
  pactline::Message beat(pactline::MsgIDKeepAlive);
  beat.SetBody(pactline::NewMsgHeart(1).ToBytes());
  log::Capture cap;
  ASSERT_TRUE(center_.Push(beat));
  // The command acts as a marker. It follows the keep-alive on the same connection, so once its
  // reply is back the keep-alive has been read too, and a count of zero means it was not answered.
  ASSERT_TRUE(center_.PushCommand(1, u"lua ip=1.1.1.1", 1));
  ASSERT_TRUE(center_.WaitMessage(0x500E));
  EXPECT_EQ(center_.Count(pactline::MsgIDKeepAlive), 0u);
  // A keep-alive that got past the filter would be looked up as an ordinary message, so the log
  // must not report a missing handler.
  EXPECT_EQ(cap.Text().find("not found"), std::string::npos) << cap.Text();
}

// The reply queue outlives the registration that created it, but nobody reads from it any more.
// The extra replies therefore fill it, and one that finds no room is dropped with the logged
// error.
TEST_F(LinkTest, SecondRegistrationReplyIsDropped) {
  ASSERT_FALSE(Dial(settings()));
  log::Capture cap;
  ASSERT_TRUE(center_.PushNotice(0x7001, testkit::ParentReply(0)));
  ASSERT_TRUE(center_.PushNotice(0x7001, testkit::ParentReply(0)));
  EXPECT_TRUE(eventually([&] {
    return cap.Text().find("register server error: channel was blocked") != std::string::npos;
  }));
}

// The socket is built by hand, so request() never ran on it and GetReplyQueue() finds nothing. It
// is still marked as upstream, or the handler under test would not be chosen.
TEST_F(LinkTest, RegistrationReplyWithoutWaitingSlotIsDropped) {
  // An upstream socket that never registered has no reply slot.
  asio::ip::tcp::socket raw(io_);
  raw.connect(asio::ip::tcp::endpoint(asio::ip::make_address("127.0.0.1"), center_.Port()));
  auto s = pactline::NewSocket(pactline::NewTcpStream(std::move(raw)), io_.get_executor());
  s->SetHeartbeatInterval(0s);
  s->SetSide(pactline::SideUpstream);
  s->Start();
  // The fake server must have accepted the connection before it can push a message down it.
  ASSERT_TRUE(center_.WaitConnected());
  log::Capture cap;
  ASSERT_TRUE(center_.PushNotice(0x7001, testkit::ParentReply(0)));
  EXPECT_TRUE(eventually([&] {
    return cap.Text().find("register server error: channel was destroyed") != std::string::npos;
  }));
  s->Close();
}

TEST_F(LinkTest, LinkLossEndsTheProcessWith255) {
  links_->SetPause(nullptr);  // the real pause: 2, 3 or 4 s
  ASSERT_FALSE(Dial(settings()));
  log::Capture cap;
  auto fut = exitCode_.get_future();
  // Read before the connection is closed, so the measured time includes the whole pause and the
  // 2-second lower bound below holds.
  auto start = std::chrono::steady_clock::now();
  parent_.CloseConnection();
  // The line is written at the start of OnClose(), before its pause, so from here on the exit is
  // pending but has not happened.
  ASSERT_TRUE(eventually([&] { return cap.Text().find("close socket: ") != std::string::npos; }));
  // The pause holds no I/O thread: the center link (same single thread) still answers.
  ASSERT_TRUE(center_.PushCommand(2, u"lua ip=2.2.2.2", 1));
  EXPECT_TRUE(center_.WaitMessage(0x500E));
  EXPECT_FALSE(exited_.load());
  // The longest pause is 4 seconds; the limit of 20 leaves room for a slow machine.
  ASSERT_EQ(fut.wait_for(20s), std::future_status::ready);
  EXPECT_EQ(fut.get(), 255);
  EXPECT_GE(std::chrono::steady_clock::now() - start, 2s);
  // Never re-dialled.
  EXPECT_EQ(parent_.Connections(), 1u);
  // TearDown() closes the center link, which starts another pause. The short one keeps the join
  // from waiting seconds for it.
  links_->SetPause([] { return std::chrono::milliseconds(0); });
}

}  // namespace
}  // namespace brisend::center

namespace brisend::center {
namespace {

// Each configured field has its own value, so a mix-up between two of them would show. The
// password key is expected at its default, because the configuration does not supply it.
TEST(CenterConfig, SettingsFromConfig) {
  configs::EnvOpt opt;
  opt.Center =
      configs::EntityCenter{.IP = "10.1.1.1", .Port = 9000, .Timeout = 15, .Password = "pw"};
  opt.LocalGateway = "10.2.2.2:9100";
  opt.LocalName = "login-1";
  opt.Version = 12;
  opt.Orvex = configs::EntityOrvex{.AppName = "login-app"};
  configs::SetEnvOpt(opt);
  Settings s = SettingsFromConfig();
  EXPECT_EQ(s.centerIP, "10.1.1.1");
  EXPECT_EQ(s.centerPort, 9000);
  EXPECT_EQ(s.timeout, 15);
  EXPECT_EQ(s.password, "pw");
  EXPECT_EQ(s.localGateway, "10.2.2.2:9100");
  EXPECT_EQ(s.localName, "login-1");
  EXPECT_EQ(s.version, 12u);
  EXPECT_EQ(s.appName, "login-app");
  EXPECT_EQ(s.parentPasswordKey, kDefaultParentPasswordKey);
}

}  // namespace
}  // namespace brisend::center
