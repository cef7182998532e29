// User-name login against a fake user server on a real parent link (TCP) and a real
// redis-server for the wrong-password counter.
#include <gtest/gtest.h>
#include <zlib.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/asio/write.hpp>
#include <thread>

#include "api/username/pwderr.h"
#include "api/username/username.h"
#include "internal/const/const.h"
#include "internal/pkg/circuitbreaker/circuitbreaker.h"
#include "internal/pkg/log/log.h"
#include "internal/pkg/rate/rate.h"
#include "internal/pkg/utils/wire.h"
#include "libs/pactline/des.h"
#include "libs/pactline/stream.h"
#include "testkit/platform/platform.h"
#include "testkit/platform/username/username_answers.h"
#include "testkit/stores/stores.h"

namespace brisend::username {
namespace {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using namespace std::chrono_literals;
using Bytes = std::vector<std::uint8_t>;

std::vector<std::uint16_t> U16(const std::u16string& s) {
  return {s.begin(), s.end()};
}

// One I/O context for the whole test process, never destroyed: frames still suspended on it
// when a test ends (a closed socket's last tasks) stay reachable instead of leaking.
asio::io_context& TestIO() {
  static auto* io = new asio::io_context;
  return *io;
}

struct DispatchCall {
  std::uint32_t userID = 0, svrID = 0, hashVal = 0;
  std::int64_t weight = -1;
  bool ws = false;
};

// One process-wide registration, before any socket runs.
struct Registered {
  Registered() { Register(); }
};

class Login : public ::testing::Test {
 protected:
  Login() {
    ioc.restart();
    static Registered once;
    accounts.Add({.name = u"alice", .password = "123456", .userID = 1001, .hallID = 12});
    accounts.Add({.name = u"bob",
                  .password = "secret99",
                  .userID = 1002,
                  .hallID = 0,
                  .answerName = u"BOB"});
    accounts.Add({.name = u"carl", .password = "123456", .userID = 77, .result = 5});
    parent.SetHook(consts::MsgIDLoginUserByUserNameV3, accounts.Hook());

    env::redis::Options o;
    o.addr = redis.Addr();
    o.poolSize = 2;
    rc = std::make_shared<env::redis::RedisClient>(ioc.get_executor(), o);
    counter = std::make_unique<PwdErrCounter>([rc = rc] { return rc; });

    tcp::socket sock(ioc);
    sock.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), parent.Port()));
    link = pactline::NewSocket(pactline::NewTcpStream(std::move(sock)), ioc.get_executor());
    link->SetSide(pactline::SideUpstream);
    link->Start();
    th = std::thread([this] { ioc.run(); });
    EXPECT_TRUE(parent.WaitConnected());

    up.parent = [this] { return link; };
    up.loginServerID = [] { return std::uint32_t{0x10007}; };
    up.userServer = [this]() -> std::optional<std::pair<std::uint32_t, std::uint32_t>> {
      if (!userServerKnown) return std::nullopt;
      return std::pair<std::uint32_t, std::uint32_t>{0x2000C, 3};
    };
    SetDeps(MakeDeps());
  }
  ~Login() override {
    SetDeps({});
    link->Close();
    guard.reset();
    ioc.stop();
    th.join();
  }

  Deps MakeDeps() {
    Deps d;
    d.upstream = &up;
    d.limiter = &limiter;
    d.breakers = &breakers;
    d.pwdErr = counter.get();
    d.weight = [this](std::string code) -> asio::awaitable<std::int64_t> {
      weightAsked = code;
      co_return 42;
    };
    d.dispatch = [this](const pactline::UUID&, std::uint32_t userID, std::uint32_t svrID,
                        std::int64_t weight, std::uint32_t hashVal,
                        bool ws) -> hall::DispatchResult {
      call = {userID, svrID, hashVal, weight, ws};
      if (noHall) return {svrID, "", 0, ::utils::Error("not available hall")};
      return {svrID ? svrID : 31, "10.1.2.3", 8001, {}};
    };
    d.miniGameAddrs = [](const server::NodeContext&, std::string_view ip, std::uint16_t port,
                         std::uint32_t) {
      return std::vector<std::string>{"wss://a.example/" + std::string(ip),
                                      "wss://b.example/" + std::to_string(port)};
    };
    d.loginData = [](std::string trace, std::uint32_t app, std::uint32_t chan,
                     std::uint32_t user) -> asio::awaitable<kestrix::LoginData> {
      co_return kestrix::LoginData{trace + "|" + std::to_string(app) + "|" + std::to_string(chan) +
                                       "|" + std::to_string(user),
                                   {}};
    };
    d.wait = wait;
    return d;
  }

  server::NodeContextPtr Node(bool ws = false, std::string device = "dev-1") {
    pactline::UUID g;
    for (std::size_t i = 0; i < 16; ++i) g.bytes[i] = static_cast<std::uint8_t>(0x10 + i);
    return server::NewNodeContext(g, 0x0102030405060708ull, 1002, 200, 0x4024, "h.example",
                                  brisend::utils::String2Bytes(device), ws, 0x7F000001,
                                  std::shared_ptr<asiox::Event>{});
  }

  MsgRouteLoginByUsernameV3 Req(const std::u16string& name, const std::string& pwd) {
    MsgLoginByUsername m;
    m.UserName = U16(name);
    m.Password = pwd;
    m.GameShortName = 9;
    return NewMsgRouteLoginByUsername(*Node(), m);
  }

  LoginResult Do(server::NodeContextPtr node, MsgRouteLoginByUsernameV3 req) {
    return asio::co_spawn(ioc, DoLoginByUsername(std::move(node), req), asio::use_future).get();
  }

  std::string Counter(const std::string& name) {
    return asio::co_spawn(
               ioc,
               [this, name]() -> asio::awaitable<std::string> {
                 auto v = co_await rc->Get(PwdErrKey(name));
                 co_return v ? *v : std::string("none");
               },
               asio::use_future)
        .get();
  }

  asio::io_context& ioc = TestIO();
  asio::executor_work_guard<asio::io_context::executor_type> guard{ioc.get_executor()};
  testkit::FakeUpstream parent;
  testkit::UserAccounts accounts;
  testkit::RedisServer redis;
  std::shared_ptr<env::redis::RedisClient> rc;
  std::unique_ptr<PwdErrCounter> counter;
  pactline::SocketPtr link;
  roundtrip::Upstream up;
  rate::Limiter limiter{8};
  circuitbreaker::Breakers breakers;
  std::thread th;
  bool userServerKnown = true;
  bool noHall = false;
  std::chrono::nanoseconds wait = 10s;
  std::string weightAsked = "unset";
  DispatchCall call;
};

TEST_F(Login, SuccessSendsTheRoutedRequestAndFillsTheAnswer) {
  auto node = Node();
  auto req = Req(u"alice", "123456");
  LoginResult r = Do(node, req);
  ASSERT_EQ(r.code, 0) << r.err.Text();
  ASSERT_TRUE(r.reply);
  EXPECT_FALSE(r.err);

  // The request on the parent link: routed to the user server, from this login server.
  auto sent = parent.WaitMessage(consts::MsgIDLoginUserByUserNameV3);
  ASSERT_TRUE(sent);
  ASSERT_TRUE(sent->GetRoute());
  EXPECT_EQ(sent->GetRoute()->GUID, node->GUID);
  EXPECT_EQ(sent->GetRoute()->FromServer, 0x0007);
  EXPECT_EQ(sent->GetRoute()->ToServer, 0x000C);
  EXPECT_EQ(sent->GetRoute()->ServerType, 3);
  EXPECT_EQ(sent->GetRoute()->Reserved, 0);
  EXPECT_EQ(sent->GetBody(), req.Bytes());
  auto got = accounts.Requests().at(0);
  EXPECT_EQ(got.userName, u"alice");
  EXPECT_EQ(got.clientType, 0x0024);
  EXPECT_EQ(got.gameShortName, 9u);

  // Hall inputs of a TCP client with a device code: CRC-32 of the 42 bytes, its weight.
  EXPECT_EQ(weightAsked, "dev-1");
  EXPECT_EQ(call.weight, 42);
  EXPECT_EQ(call.svrID, 12u);
  EXPECT_EQ(call.hashVal, static_cast<std::uint32_t>(::crc32(0, node->DeviceCode.data(), 42)));
  EXPECT_FALSE(call.ws);

  const auto& rec = *r.reply;
  EXPECT_EQ(rec.GUID.bytes, accounts.LoginGUID(0));
  EXPECT_EQ(rec.UserID, 1001u);
  EXPECT_EQ(rec.ServerIP, 0x0A010203u);
  EXPECT_EQ(rec.ServerPort, 8001);
  EXPECT_EQ(AddrText(rec.ServerIPStr), "10.1.2.3");
  EXPECT_TRUE(rec.ServerIPArr.empty());
  EXPECT_EQ(rec.LoginData, node->GUID.String() + "|1002|200|1001");
}

TEST_F(Login, MiniGameAndDeviceCodeRules) {
  // Mini-game client: weight 0, the user ID as hash, one entry per address.
  LoginResult r = Do(Node(true), Req(u"alice", "123456"));
  ASSERT_TRUE(r.reply) << r.err.Text();
  EXPECT_EQ(weightAsked, "unset");
  EXPECT_EQ(call.weight, 0);
  EXPECT_EQ(call.hashVal, 1001u);
  EXPECT_TRUE(call.ws);
  ASSERT_EQ(r.reply->ServerIPArr.size(), 2u);
  EXPECT_EQ(AddrText(r.reply->ServerIPArr[0]), "wss://a.example/10.1.2.3");
  EXPECT_EQ(AddrText(r.reply->ServerIPArr[1]), "wss://b.example/8001");
  EXPECT_EQ(r.reply->ServerIPStr, r.reply->ServerIPArr[0]);

  // 42 non-zero device-code bytes count as no device code.
  r = Do(Node(false, std::string(42, 'd')), Req(u"alice", "123456"));
  ASSERT_TRUE(r.reply);
  EXPECT_EQ(weightAsked, "");
  EXPECT_EQ(call.hashVal, 1001u);
}

TEST_F(Login, WrongPasswordsLockTheNameTheClientSent) {
  // The user server answers with the name in another letter case; the counter still runs
  // under the name that the next attempt is checked under.
  for (int i = 1; i <= 6; ++i) {
    LoginResult r = Do(Node(), Req(u"bob", "wrong-pw"));
    EXPECT_EQ(r.code, 2);
    EXPECT_EQ(r.err.Text(), "code: 2");
    EXPECT_FALSE(r.reply);
  }
  EXPECT_EQ(Counter("bob"), "6");
  EXPECT_EQ(Counter("BOB"), "none");
  EXPECT_EQ(parent.Count(consts::MsgIDLoginUserByUserNameV3), 6u);

  // The seventh attempt, even with the right password, is refused without a request.
  LoginResult r = Do(Node(), Req(u"bob", "secret99"));
  EXPECT_EQ(r.code, 7);
  EXPECT_EQ(r.err.Text(), "pwd-err limit");
  EXPECT_EQ(parent.Count(consts::MsgIDLoginUserByUserNameV3), 6u);
  EXPECT_EQ(limiter.InUse(), 0);

  // Another name is not affected; a right password does not clear a count.
  r = Do(Node(), Req(u"alice", "wrong-pw"));
  EXPECT_EQ(r.code, 2);
  r = Do(Node(), Req(u"alice", "123456"));
  EXPECT_EQ(r.code, 0);
  EXPECT_EQ(Counter("alice"), "1");
}

TEST_F(Login, RefusalsAndFailures) {
  // Locked account: result 5 with its user ID; not a wrong password.
  LoginResult r = Do(Node(), Req(u"carl", "123456"));
  EXPECT_EQ(r.code, 5);
  EXPECT_EQ(r.userID, 77u);
  EXPECT_EQ(Counter("carl"), "none");
  // Unknown name.
  r = Do(Node(), Req(u"nobody", "123456"));
  EXPECT_EQ(r.code, 1);
  EXPECT_EQ(r.err.Text(), "code: 1");
  // No hall.
  noHall = true;
  r = Do(Node(), Req(u"alice", "123456"));
  EXPECT_EQ(r.code, 6);
  EXPECT_EQ(r.err.Text(), "hall dispatch: not available hall");
  // No user server: nothing is sent.
  std::size_t before = parent.Count(consts::MsgIDLoginUserByUserNameV3);
  userServerKnown = false;
  r = Do(Node(), Req(u"alice", "123456"));
  EXPECT_EQ(r.code, 255);
  EXPECT_EQ(r.err.Text(), "user server is offline");
  EXPECT_EQ(parent.Count(consts::MsgIDLoginUserByUserNameV3), before);
  userServerKnown = true;
  // No limiter slot.
  rate::Limiter none(0);
  Deps d = MakeDeps();
  d.limiter = &none;
  SetDeps(d);
  r = Do(Node(), Req(u"alice", "123456"));
  EXPECT_EQ(r.code, 11);
  EXPECT_EQ(r.err.Text(), "concurrent limited");
  EXPECT_EQ(parent.Count(consts::MsgIDLoginUserByUserNameV3), before);
  EXPECT_EQ(limiter.InUse(), 0);
}

TEST_F(Login, BadRepliesTimeoutAndDisconnect) {
  wait = 300ms;
  SetDeps(MakeDeps());
  // A success reply one byte short.
  parent.SetHook(consts::MsgIDLoginUserByUserNameV3, [](const pactline::Message& req) {
    Bytes b = testkit::LoginReplyBody(u"alice", 0, 1, 2, {});
    b.resize(96);
    return std::vector<pactline::Message>{testkit::ReplyTo(req, 21742, b)};
  });
  LoginResult r = Do(Node(), Req(u"alice", "123456"));
  EXPECT_EQ(r.code, 255);
  EXPECT_EQ(r.err.Text(), "illegel reply");

  // No answer at all.
  parent.SetHook(consts::MsgIDLoginUserByUserNameV3,
                 [](const pactline::Message&) { return std::vector<pactline::Message>{}; });
  r = Do(Node(), Req(u"alice", "123456"));
  EXPECT_EQ(r.code, 255);
  EXPECT_EQ(r.err.Text(), "timeout");

  // The client's connection ends while waiting.
  wait = 10s;
  SetDeps(MakeDeps());
  auto node = Node();
  node->Done = std::make_shared<asiox::Event>();
  auto fut =
      asio::co_spawn(ioc, DoLoginByUsername(node, Req(u"alice", "123456")), asio::use_future);
  ASSERT_TRUE(parent.WaitMessage(consts::MsgIDLoginUserByUserNameV3, 2));
  node->Done->Set();
  r = fut.get();
  EXPECT_EQ(r.code, 255);
  EXPECT_EQ(r.err.Text(), "canceled by peer");
  EXPECT_EQ(limiter.InUse(), 0);
}

// Message 17 over a real client connection: the handler answers 3 or 4, and no password
// or digest reaches the log.
TEST_F(Login, MessageHandlerAnswersOnItsConnection) {
  tcp::acceptor acc(ioc, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  asio::io_context cio;
  tcp::socket client(cio);
  client.connect(acc.local_endpoint());
  tcp::socket served = acc.accept();
  auto s = pactline::NewSocket(pactline::NewTcpStream(std::move(served)), ioc.get_executor());
  s->SetSide(pactline::SideClient);
  pactline::UUID g;
  for (std::size_t i = 0; i < 16; ++i) g.bytes[i] = static_cast<std::uint8_t>(0x60 + i);
  s->SetGuid(g);

  auto send17 = [&](const std::u16string& pwd, const std::u16string& name) {
    Bytes plain;
    for (auto part : {pwd, name}) {
      for (char16_t c : part) plain.insert(plain.end(), {std::uint8_t(c), std::uint8_t(c >> 8)});
      plain.insert(plain.end(), {0, 0});
    }
    plain.resize(64, 0);
    auto des = pactline::NewDes();
    auto c = des.Encrypt(plain, g.bytes);
    c->resize(plain.size());
    Bytes body{9, 0, 0, 0, 1};
    body.insert(body.end(), c->begin(), c->end());
    auto m = pactline::NewMessage(consts::MsgIDLoginByUserName);
    m.SetBody(body);
    auto wire = m.Encode();
    asio::write(client, asio::buffer(*wire));
  };
  auto read = [&]() {
    pactline::DecodeState st;
    Bytes in;
    for (;;) {
      auto d = pactline::Decode(st, in);
      if (d.msg) return *d.msg;
      std::uint8_t buf[512];
      std::size_t n = client.read_some(asio::buffer(buf));
      in.insert(in.end(), buf, buf + n);
    }
  };

  log::Capture logs;
  s->Start();
  // Before the handshake: 4 with 255.
  send17(u"123456", u"alice");
  auto m = read();
  EXPECT_EQ(m.GetMessageID(), consts::MsgIDLoginByNameFaild);
  EXPECT_EQ(m.GetBody(), (Bytes{255, 0, 0, 0, 0}));

  s->SetContext(Node());
  send17(u"12345", u"alice");  // too short
  m = read();
  EXPECT_EQ(m.GetBody(), (Bytes{2, 0, 0, 0, 0}));

  send17(u"123456", u"carl");  // locked account
  m = read();
  EXPECT_EQ(m.GetBody(), (Bytes{5, 77, 0, 0, 0}));

  send17(u"123456", u"alice");
  m = read();
  ASSERT_EQ(m.GetMessageID(), consts::MsgIDLoginByNameReplay);
  const Bytes& b = m.GetBody();
  ASSERT_GE(b.size(), 26u);
  EXPECT_EQ(pactline::GetUint32(b, 16), 1001u);
  std::string ipStr(b.begin() + 26, b.begin() + 26 + 8);
  EXPECT_EQ(ipStr, "10.1.2.3");
  EXPECT_EQ(b[34], 0);
  EXPECT_EQ(b[35], 0);  // no entries for a TCP client

  // A fault inside the login is caught: the client still gets 4 with 255.
  Deps faulty = MakeDeps();
  faulty.dispatch = [](const pactline::UUID&, std::uint32_t, std::uint32_t, std::int64_t,
                       std::uint32_t, bool) -> hall::DispatchResult {
    throw std::runtime_error("dispatch fault");
  };
  SetDeps(faulty);
  send17(u"123456", u"alice");
  m = read();
  EXPECT_EQ(m.GetMessageID(), consts::MsgIDLoginByNameFaild);
  EXPECT_EQ(m.GetBody(), (Bytes{255, 0, 0, 0, 0}));
  EXPECT_EQ(limiter.InUse(), 0);

  std::string text = logs.Text();
  EXPECT_NE(text.find("node context is empty"), std::string::npos);
  EXPECT_NE(text.find("\"err\":\"dispatch fault\""), std::string::npos);
  EXPECT_NE(text.find("username login request"), std::string::npos);
  EXPECT_EQ(text.find("123456"), std::string::npos);
  EXPECT_EQ(text.find("CF814721"), std::string::npos);
  EXPECT_EQ(text.find("cf814721"), std::string::npos);
  s->Close();
}

}  // namespace
}  // namespace brisend::username
