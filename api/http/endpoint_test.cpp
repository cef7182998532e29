// The login endpoints on a real HTTP server, the user-name login against a fake user server
// on a real parent link.
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>
#include <nlohmann/json.hpp>
#include <thread>

#include "api/http/http.h"
#include "api/username/username.h"
#include "internal/const/const.h"
#include "internal/httpserver/mux.h"
#include "internal/httpserver/server.h"
#include "internal/pkg/circuitbreaker/circuitbreaker.h"
#include "internal/pkg/log/log.h"
#include "internal/pkg/rate/rate.h"
#include "libs/pactline/stream.h"
#include "testkit/platform/platform.h"
#include "testkit/platform/username/username_answers.h"

namespace brisend::http {
namespace {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using namespace std::chrono_literals;
using nlohmann::json;

constexpr const char* kMd5Of123456 = "e10adc3949ba59abbe56e057f20f883e";

// One I/O context for the whole test process, never destroyed: frames still suspended on it
// when a test ends (a closed socket's last tasks) stay reachable instead of leaking.
asio::io_context& TestIO() {
  static auto* io = new asio::io_context;
  return *io;
}

struct Answer {
  std::string head;
  std::string body;
  json Json() const { return json::parse(body, nullptr, false); }
};

class Endpoints : public ::testing::Test {
 protected:
  Endpoints() {
    ioc.restart();
    static bool once = [] {
      username::Register();
      Register();
      return true;
    }();
    (void)once;
    accounts.Add({.name = u"alice", .password = "123456", .userID = 1001, .hallID = 12});
    parent.SetHook(consts::MsgIDLoginUserByUserNameV3, accounts.Hook());

    tcp::socket sock(ioc);
    sock.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), parent.Port()));
    link = pactline::NewSocket(pactline::NewTcpStream(std::move(sock)), ioc.get_executor());
    link->SetSide(pactline::SideUpstream);
    link->Start();

    up.parent = [this] { return link; };
    up.loginServerID = [] { return std::uint32_t{7}; };
    up.userServer = []() -> std::optional<std::pair<std::uint32_t, std::uint32_t>> {
      return std::pair<std::uint32_t, std::uint32_t>{21, 3};
    };
    username::Deps& d = deps;
    d.upstream = &up;
    d.limiter = &limiter;
    d.breakers = &breakers;
    d.pwdErr = &noCounter;
    d.weight = [](std::string) -> asio::awaitable<std::int64_t> { co_return 0; };
    d.dispatch = [](const pactline::UUID&, std::uint32_t, std::uint32_t svrID, std::int64_t,
                    std::uint32_t, bool) -> hall::DispatchResult {
      return {svrID, "10.1.2.3", 8001, {}};
    };
    d.miniGameAddrs = [](const server::NodeContext&, std::string_view, std::uint16_t,
                         std::uint32_t) { return std::vector<std::string>{"wss://m.example/t"}; };
    d.loginData = [](std::string, std::uint32_t, std::uint32_t,
                     std::uint32_t) -> asio::awaitable<kestrix::LoginData> {
      co_return kestrix::LoginData{"sealed", {}};
    };
    username::SetDeps(d);

    srv = std::make_unique<httpserver::Server>(ioc.get_executor(),
                                               httpserver::DefaultMux().AsHandler());
    EXPECT_FALSE(srv->Listen("127.0.0.1:0"));
    asio::co_spawn(ioc, srv->Serve(), asio::detached);
    th = std::thread([this] { ioc.run(); });
    EXPECT_TRUE(parent.WaitConnected());
  }
  ~Endpoints() override {
    srv->Shutdown();
    username::SetDeps({});
    link->Close();
    guard.reset();
    ioc.stop();
    th.join();
  }

  Answer Call(const std::string& method, const std::string& path, const std::string& body,
              const std::string& headers = "") {
    asio::io_context cio;
    tcp::socket s(cio);
    s.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), srv->Port()));
    std::string req = method + " " + path + " HTTP/1.1\r\nHost: t\r\nConnection: close\r\n" +
                      headers + "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" +
                      body;
    asio::write(s, asio::buffer(req));
    std::string all;
    boost::system::error_code ec;
    asio::read(s, asio::dynamic_buffer(all), ec);
    Answer a;
    auto cut = all.find("\r\n\r\n");
    a.head = all.substr(0, cut);
    if (cut != std::string::npos) a.body = all.substr(cut + 4);
    return a;
  }

  std::string UserBody(const std::string& password, const std::string& extra = "") {
    return R"({"AppType":"android","version":3,"AppID":1002,"channelid":200,"clienttype":16420,)"
           R"("devicecode":"dev-1","username":"alice","password":")" +
           password + R"(","gameshortname":9,"IsZoltePlatform":true,"userid":5)" + extra + "}";
  }

  asio::io_context& ioc = TestIO();
  asio::executor_work_guard<asio::io_context::executor_type> guard{ioc.get_executor()};
  testkit::FakeUpstream parent;
  testkit::UserAccounts accounts;
  pactline::SocketPtr link;
  roundtrip::Upstream up;
  rate::Limiter limiter{8};
  circuitbreaker::Breakers breakers;
  username::PwdErrCounter noCounter{nullptr};
  username::Deps deps;
  std::unique_ptr<httpserver::Server> srv;
  std::thread th;
};

TEST_F(Endpoints, UserNameLogin) {
  log::Capture logs;
  Answer a =
      Call("POST", "/loginbyusername", UserBody(kMd5Of123456), "X-Forwarded-For: 1.2.3.4\r\n");
  EXPECT_NE(a.head.find("200 OK"), std::string::npos);
  json j = a.Json();
  ASSERT_TRUE(j.is_object()) << a.body;
  EXPECT_EQ(j["status"], 0);
  EXPECT_EQ(j["msg"], "OK");
  EXPECT_EQ(j["userid"], 1001);
  EXPECT_EQ(j["serverip"], "10.1.2.3");
  EXPECT_EQ(j["serverport"], 8001);
  EXPECT_EQ(j["serveripstr"], "10.1.2.3");
  EXPECT_EQ(j["serveriparr"], json::array());
  EXPECT_EQ(j["logindata"], "sealed");
  auto g = accounts.LoginGUID(0);
  pactline::UUID lg;
  lg.bytes = g;
  EXPECT_EQ(j["guid"], lg.Str());

  // The request: the client's address from X-Forwarded-For, the digest of the plain password.
  auto reqs = accounts.Requests();
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].ip, 0x01020304u);
  EXPECT_EQ(reqs[0].password, testkit::UsernameDigest("123456"));
  EXPECT_EQ(reqs[0].clientType, 0x0024);
  EXPECT_EQ(reqs[0].isZoltePlatform, 1);
  EXPECT_EQ(reqs[0].userID, 5u);
  // The request's reply slots are gone once it was answered.
  auto sent = parent.WaitMessage(consts::MsgIDLoginUserByUserNameV3);
  ASSERT_TRUE(sent && sent->GetRoute());
  EXPECT_FALSE(
      server::GetReplyChannel(sent->GetRoute()->GUID, consts::MsgIDLoginUserLoginPlayerReply));

  // A list in X-Forwarded-For is no address; a mini-game client gets its address list.
  a = Call("GET", "/loginbyusername", UserBody(kMd5Of123456, R"(,"apptype":"MINIGAME")"),
           "X-Forwarded-For: 1.2.3.4, 5.6.7.8\r\n");
  j = a.Json();
  EXPECT_EQ(j["status"], 0) << a.body;
  EXPECT_EQ(j["serveriparr"], json::array({"wss://m.example/t"}));
  EXPECT_EQ(j["serveripstr"], "wss://m.example/t");
  EXPECT_EQ(accounts.Requests().at(1).ip, 0u);

  // Wrong password: the user server's code and its text; no address list.
  a = Call("POST", "/loginbyusername", UserBody("00000000000000000000000000000000"));
  j = a.Json();
  EXPECT_EQ(j["status"], 2);
  EXPECT_EQ(j["msg"], "password error");
  EXPECT_TRUE(j["serveriparr"].is_null());

  // A fault inside the login is caught and answered with 255.
  username::Deps faulty = deps;
  faulty.dispatch = [](const pactline::UUID&, std::uint32_t, std::uint32_t, std::int64_t,
                       std::uint32_t, bool) -> hall::DispatchResult {
    throw std::runtime_error("dispatch fault");
  };
  username::SetDeps(faulty);
  j = Call("POST", "/loginbyusername", UserBody(kMd5Of123456)).Json();
  EXPECT_EQ(j["status"], 255);
  EXPECT_EQ(j["msg"], "unknown");
  EXPECT_TRUE(j["serveriparr"].is_null());

  std::string text = logs.Text();
  EXPECT_NE(text.find("\"err\":\"dispatch fault\""), std::string::npos);
  EXPECT_NE(text.find("username login request"), std::string::npos);
  EXPECT_EQ(text.find(kMd5Of123456), std::string::npos);
  EXPECT_EQ(text.find("123456"), std::string::npos);
}

TEST_F(Endpoints, BadBodiesAreRefusedWithoutARequest) {
  log::Capture logs;
  struct Case {
    const char* path;
    std::string body;
  };
  const std::vector<Case> cases = {
      {"/loginbyusername", "not json"},
      {"/loginbyguest", "not json"},
      {"/allocrole", "not json"},
      {"/loginbyusername", ""},
      {"/loginbyusername", "null"},
      {"/loginbyusername", R"({"appid":"1002","password":"x"})"},
      {"/loginbyusername", R"({"clienttype":70000})"},
      {"/allocrole", R"({"sex":true})"},
      {"/loginbyguest", R"({"sex":1})"},
      {"/loginbyusername",
       UserBody(kMd5Of123456, ",\"pad\":\"" + std::string(kMaxBody, 'x') + "\"")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.path) + " " + c.body.substr(0, 40));
    Answer a = Call("POST", c.path, c.body);
    EXPECT_NE(a.head.find("200 OK"), std::string::npos);
    json j = a.Json();
    ASSERT_TRUE(j.is_object()) << a.body;
    EXPECT_EQ(j["status"], 255);
    EXPECT_EQ(j["msg"], "unknown");
  }
  EXPECT_EQ(parent.Count(consts::MsgIDLoginUserByUserNameV3), 0u);
  std::string text = logs.Text();
  EXPECT_NE(text.find("request body too large"), std::string::npos);
  EXPECT_NE(text.find("\"err\":\"request body is null\""), std::string::npos);
  EXPECT_EQ(text.find("xxxxxxxx"), std::string::npos);

  // The failure forms carry every key.
  json j = Call("POST", "/loginbyusername", "[]").Json();
  for (const char* k : {"status", "msg", "guid", "userid", "serverip", "serverport", "serveripstr",
                        "serveriparr", "logindata"})
    EXPECT_TRUE(j.contains(k)) << k;
  j = Call("POST", "/allocrole", "x").Json();
  EXPECT_EQ(j["username"], "");
}

TEST_F(Endpoints, NullBodyIsAnEmptyRecordForGuestAndRoleAndTestPathsAnswerOk) {
  log::Capture logs;
  // Without a center link there is no user server and no parent: the exchange refuses, which
  // shows that the null body was accepted as an empty record.
  json j = Call("POST", "/loginbyguest", "null").Json();
  EXPECT_EQ(j["status"], 255);
  j = Call("PUT", "/allocrole", "null").Json();
  EXPECT_EQ(j["status"], 255);
  std::string text = logs.Text();
  EXPECT_NE(text.find("user server is offline"), std::string::npos);
  EXPECT_NE(text.find("alloc role failed"), std::string::npos);

  for (const char* m : {"GET", "POST", "DELETE"}) {
    Answer a = Call(m, "/logintest", m[0] == 'P' ? "{\"anything\":1}" : "");
    EXPECT_NE(a.head.find("200 OK"), std::string::npos);
    EXPECT_EQ(a.body, "ok");
  }
}

}  // namespace
}  // namespace brisend::http
