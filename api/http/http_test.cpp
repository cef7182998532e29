// Request records into core requests and session records; answer texts.
#include "api/http/http.h"

#include <gtest/gtest.h>

#include "internal/pkg/utils/wire.h"

namespace brisend::http {
namespace {

std::string Units(const std::array<std::uint16_t, 36>& u) {
  return brisend::utils::Uint16s2String(u, 0);
}

pactline::UUID G() {
  pactline::UUID g;
  for (std::size_t i = 0; i < 16; ++i) g.bytes[i] = static_cast<std::uint8_t>(0xA0 + i);
  return g;
}

TEST(HttpRequest, SessionRecord) {
  const std::string code45(45, 'c');
  auto n = NewRequestNode(G(), 5, 1002, 200, 0x4002, "d.example", code45, "MiniGame", 0x01020304);
  EXPECT_EQ(n->GUID, G());
  EXPECT_EQ(n->Version, 5u);
  EXPECT_EQ(n->AppID, 1002u);
  EXPECT_EQ(n->ChannelID, 200u);
  EXPECT_EQ(n->ClientType, 0x4002);
  EXPECT_EQ(n->Host, "d.example");
  EXPECT_EQ(n->IP, 0x01020304u);
  EXPECT_TRUE(n->IsWebsocket);
  EXPECT_FALSE(n->Done);
  EXPECT_EQ(std::string(n->DeviceCode.begin(), n->DeviceCode.end()), std::string(42, 'c'));
  server::PutNodeContext(n);

  for (auto [t, ws] : std::vector<std::pair<const char*, bool>>{
           {"minigame", true}, {"MINIGAME", true}, {"minigame2", false}, {"", false}})
    EXPECT_EQ(IsMiniGame(t), ws) << t;
}

TEST(HttpRequest, GuestRequest) {
  server::NodeContext node;
  node.Version = 9;
  node.IP = 0x0A000001;
  node.AppID = 1;
  node.ChannelID = 2;
  struct Case {
    std::string name;
    std::string sent;
  };
  for (const auto& c :
       std::vector<Case>{{"0123456789abcdef0123456789abcdef", "0123456789ABCDEF0123456789ABCDEF"},
                         {"0a1bzz", "0A1B"},
                         {"0a1", "0A"},
                         {"zz0a", ""},
                         {std::string(80, 'f'), std::string(36, 'F')}}) {
    ReqLoginByGuest r;
    r.UserName = c.name;
    auto m = NewMsgRouteLoginByGuest(node, r);
    EXPECT_EQ(Units(m.UserName), c.sent) << c.name;
    EXPECT_EQ(m.UserFrom, 1);
    EXPECT_EQ(m.Version, 9u);
    EXPECT_EQ(m.IP, 0x0A000001u);
  }
  ReqLoginByGuest r;
  r.ClientType = 0x4002;
  auto m = NewMsgRouteLoginByGuest(node, r);
  EXPECT_EQ(m.ClientType, 0x4002);
  EXPECT_EQ(m.IsZoltePlatform, 0);
  r.ClientType = 0x0002;
  m = NewMsgRouteLoginByGuest(node, r);
  EXPECT_EQ(m.ClientType, 0x8002);
  EXPECT_EQ(m.IsZoltePlatform, 1);
}

TEST(HttpRequest, AllocRoleRequest) {
  server::NodeContext node;
  node.IP = 0x0A000002;
  node.ClientType = 0xC004;
  ReqAllocRole r;
  r.DeviceCode = std::string(45, 'd');
  r.NickName = "昵称";
  r.Avatar = 3;
  r.Brand = 4;
  r.AppID = 5;
  r.ChannelID = 6;
  r.Sex = 2;
  r.Recommend = 7;
  auto m = NewMsgRouteAllocRole(node, r);
  EXPECT_EQ(std::string(m.Code.begin(), m.Code.begin() + 41), std::string(41, 'd'));
  EXPECT_EQ(m.Code[41], 0);
  EXPECT_EQ(Units(m.NickName), "昵称");
  EXPECT_EQ(m.Avatar, 3u);
  EXPECT_EQ(m.Brand, 4u);
  EXPECT_EQ(m.AppID, 5u);
  EXPECT_EQ(m.Channel, 6u);
  EXPECT_EQ(m.Recommend, 7u);
  EXPECT_EQ(m.Sex, 1);
  EXPECT_EQ(m.IP, 0x0A000002u);
  EXPECT_EQ(m.ClientType, 0xC004);
}

TEST(HttpRequest, UserNameRequest) {
  server::NodeContext node;
  node.IP = 0x0A000003;
  ReqLoginByUsername r;
  r.UserName = "alice";
  r.Password = "e10adc3949ba59abbe56e057f20f883e";  // MD5 of 123456, lower case
  r.ClientType = 0xC024;
  r.GameShortName = 11;
  r.IsZoltePlatform = true;
  r.UserID = 12;
  r.Version = 13;
  r.AppID = 14;
  r.ChannelID = 15;
  auto m = NewMsgRouteLoginByUsername(node, r);
  // The digest that three rounds over "123456" give on the message protocol.
  EXPECT_EQ(m.Password, username::PasswordDigest("123456", 3));
  r.Password = "E10ADC3949BA59ABBE56E057F20F883E";
  EXPECT_EQ(NewMsgRouteLoginByUsername(node, r).Password, m.Password);
  EXPECT_EQ(Units(m.UserName), "alice");
  EXPECT_EQ(m.ClientType, 0x0024);
  EXPECT_EQ(m.IsZoltePlatform, 1);
  EXPECT_EQ(m.GameShortName, 11u);
  EXPECT_EQ(m.UserID, 12u);
  EXPECT_EQ(m.Version, 13u);
  EXPECT_EQ(m.AppID, 14u);
  EXPECT_EQ(m.ChannelID, 15u);
  EXPECT_EQ(m.IP, 0x0A000003u);
}

TEST(HttpRequest, ChannelLoginRequest) {
  ReqLoginByOther req;
  auto fields = req.Bind();
  auto d = jsonrec::Decode(
      R"({"URI":"https://http://a/b","VALUE":"type=qq&&code=c&wechat_code_verified=yes","key":7,)"
      R"("logindomain":"d.example","apptype":"minigame"})",
      fields);
  ASSERT_FALSE(d.err) << d.err.Text();
  EXPECT_EQ(req.Key, 7u);
  EXPECT_EQ(req.LoginDomain, "d.example");
  auto node = NewRequestNode(G(), 0, 0, 0, 0, req.LoginDomain, "", req.AppType, 0);
  thirdparty::Params p;
  auto [uri, err] = parseParams(node, req, p);
  ASSERT_FALSE(err);
  // Only one scheme goes; "http:" stays the first segment.
  EXPECT_EQ(uri.text, "http://a/b");
  EXPECT_EQ(p.URIParams, (std::vector<std::string>{"http:", "", "a", "b"}));
  EXPECT_EQ(p.Get("type"), "qq");
  EXPECT_EQ(p.Get("code"), "c");
  EXPECT_EQ(p.RawParams.count("wechat_code_verified"), 0u);
  EXPECT_EQ(p.Node().Host, "d.example");
  EXPECT_TRUE(p.Node().IsWebsocket);

  req.Value = "a=1&%zz=secret";
  thirdparty::Params bad;
  auto [u2, err2] = parseParams(node, req, bad);
  EXPECT_EQ(err2.Text(), "bad params(invalid URL escape \"%zz\")");
  server::PutNodeContext(node);
}

TEST(HttpAnswer, Texts) {
  EXPECT_EQ(RspLoginByUsername(2, 0, nullptr),
            R"({"status":2,"msg":"password error","guid":"","userid":0,"serverip":"",)"
            R"("serverport":0,"serveripstr":"","serveriparr":null,"logindata":""})");
  EXPECT_EQ(RspLoginByGuest(5, 1234, nullptr),
            R"({"status":5,"msg":"locked","guid":"","userid":1234,"serverip":"",)"
            R"("serverport":0,"serveripstr":""})");
  EXPECT_EQ(RspAllocRole(255, ""), R"({"status":255,"msg":"unknown","username":""})");

  username::MsgLoginByUsernameReply ok;
  ok.GUID = G();
  ok.UserID = 1001;
  ok.ServerIP = 0x0A010203;
  ok.ServerPort = 8001;
  brisend::utils::PutByteField(ok.ServerIPStr, "10.1.2.3");
  ok.LoginData = "a+b/c=<&>";
  EXPECT_EQ(RspLoginByUsername(0, 0, &ok),
            R"({"status":0,"msg":"OK","guid":"a0a1a2a3a4a5a6a7a8a9aaabacadaeaf","userid":1001,)"
            R"("serverip":"10.1.2.3","serverport":8001,"serveripstr":"10.1.2.3",)"
            R"("serveriparr":[],"logindata":"a+b/c=\u003c\u0026\u003e"})");
  username::AddrField a{};
  brisend::utils::PutByteField(a, "wss://m.example/x");
  ok.ServerIPArr = {a, a};
  ok.ServerIPStr.fill('z');  // no zero byte: reads as empty
  std::string t = RspLoginByUsername(0, 0, &ok);
  EXPECT_NE(t.find(R"("serveripstr":"","serveriparr":["wss://m.example/x","wss://m.example/x"])"),
            std::string::npos)
      << t;

  guest::MsgLoginByGuestSuccess g;
  g.GUID = G().bytes;
  g.UserID = 7;
  g.ServerIP = 0xC0A80001;
  g.ServerPort = 9001;
  brisend::utils::PutByteField(g.ServerIPStr, "192.168.0.1");
  EXPECT_EQ(RspLoginByGuest(0, 0, &g),
            R"({"status":0,"msg":"OK","guid":"a0a1a2a3a4a5a6a7a8a9aaabacadaeaf","userid":7,)"
            R"("serverip":"192.168.0.1","serverport":9001,"serveripstr":"192.168.0.1"})");
}

// The status is the low byte of the database server's result, except that a failure never
// reads as success.
TEST(HttpAnswer, AllocRoleStatusIsTheLowByteButNeverOKForAFailure) {
  struct Case {
    std::uint16_t result;
    std::uint8_t status;
    const char* answer;
  } cases[] = {
      {0, 0, R"({"status":0,"msg":"OK","username":"u"})"},
      {3, 3, nullptr},
      {255, 255, R"({"status":255,"msg":"unknown","username":"u"})"},
      {0x0102, 2, R"({"status":2,"msg":"password error","username":"u"})"},
      {0x0100, 255, R"({"status":255,"msg":"unknown","username":"u"})"},  // not 0 "OK"
      {0xFF00, 255, nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.result);
    EXPECT_EQ(AllocRoleStatus(c.result), c.status);
    if (c.answer) {
      EXPECT_EQ(RspAllocRole(AllocRoleStatus(c.result), "u"), c.answer);
    }
  }
}

}  // namespace
}  // namespace brisend::http
