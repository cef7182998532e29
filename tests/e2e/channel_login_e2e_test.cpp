// Channel logins through the built brisend against the local platform: a trust-family key
// (no channel server) over TCP, WebSocket and "/loginbyother", the user server's answers
// scripted behind the parent, the user-event records read back from a Kafka mock cluster;
// the user server's silence and a parent link lost in the middle of a login.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "testkit/platform/channel/channel_answers.h"
#include "tests/e2e/channel_client.h"
#include "tests/e2e/harness.h"
#include "tests/e2e/kafka_mock.h"

namespace {

using namespace std::chrono_literals;
using e2e::Instance;
using e2e::KafkaMock;
using testkit::CoreAnswer;
using e2e::ChannelLogin;
using e2e::Handshake;
using e2e::ReplyText;

#define DUMP(run) "stdout:\n" << (run).proc->Output() << "\nstderr:\n" << (run).proc->Error()

// A first URI segment whose channel key is the parameter "type".
constexpr const char* kURI = "tpboi85cw/login";
constexpr uint16_t kFacebookUserFrom = 43;  // the local platform's userfrom table

std::string MessageLogin(testkit::PactClient& c, uint64_t key, const std::string& query,
                         std::chrono::milliseconds limit = 15s) {
  if (c.Send(ChannelLogin(key, kURI, query))) return {};
  auto r = c.WaitFor(23, limit);
  return r ? ReplyText(*r, key) : std::string();
}

std::string HTTPLogin(const Instance& run, const std::string& query) {
  std::string body = R"({"appid":1,"channelid":1,"version":1,"clienttype":16388,)"
                     R"("devicecode":"http-device","uri":")" +
                     std::string(kURI) + R"(","value":")" + query + R"("})";
  return Instance::HTTPBody(
      Instance::HTTPRequest(run.platform->Config().wsPort, "POST", "/loginbyother", body));
}


TEST(E2EChannelLogin, TcpWebSocketAndHttpWithRecords) {
  KafkaMock kafka;
  Instance run;
  testkit::CoreAnswers core(run.platform->Parent());
  testkit::ServeChannelLogin(core);
  run.customYAML = true;
  run.WriteServiceYAML(run.platform->ServiceYAML() + kafka.YAML());
  ASSERT_TRUE(run.Start()) << DUMP(run);

  auto tcp = run.DialTCP();
  ASSERT_TRUE(tcp) << tcp.error().Text();
  ASSERT_TRUE(Handshake(**tcp));
  // TCP, a known account: the default answer (user 3000, hall 12, GUID b0..).
  std::string t = MessageLogin(**tcp, 77, "type=facebook&fid=e2e1&userid=5");
  EXPECT_EQ(t.rfind("return {status=0,code=\"b0b1b2b3b4b5b6b7b8b9babbbcbdbebf\",id=3000,msg=\"ok\","
                    "hallid=12,port=" + std::to_string(testkit::DevPlatform::kHallPort) + ",",
                    0),
            0u)
      << t << DUMP(run);
  EXPECT_NE(t.find(",serveriparr=\"\",ip=2130706433,ttt=\"abc\",openid=\"e2e1\","
                   "username=\"fb-e2e1\",haspwd=true,tpcustom=\"\",un=\"\",logindata="),
            std::string::npos)
      << t;
  auto req = run.platform->Parent().WaitMessage(testkit::kChannelLoginRequest);
  ASSERT_TRUE(req && req->GetRoute());
  EXPECT_EQ(req->GetRoute()->FromServer, testkit::DevPlatform::kServerID);
  EXPECT_EQ(req->GetRoute()->ToServer, testkit::DevPlatform::kUserServerID);
  EXPECT_EQ(req->GetRoute()->ServerType, 3);
  auto parsed = testkit::ParseLoginByOther(req->GetBody());
  ASSERT_TRUE(parsed);
  EXPECT_EQ(parsed->userID, 5u);
  EXPECT_EQ(parsed->userName, u"fb-e2e1");
  EXPECT_EQ(parsed->userFrom, kFacebookUserFrom);

  // WebSocket: the first mini-game hall address.
  auto ws = run.DialWS();
  ASSERT_TRUE(ws) << ws.error().Text();
  ASSERT_TRUE(Handshake(**ws));
  std::string w = MessageLogin(**ws, 78, "type=facebook&fid=e2e2");
  EXPECT_EQ(w.rfind("return {status=0,code=\"b0b1b2b3b4b5b6b7b8b9babbbcbdbebf\",id=3001,", 0), 0u)
      << w << DUMP(run);
  EXPECT_NE(w.find(",url=\"" + std::string(testkit::DevPlatform::kMiniGameAgent) + "/"),
            std::string::npos)
      << w;

  // "/loginbyother".
  std::string h = HTTPLogin(run, "type=facebook&fid=e2e3");
  EXPECT_EQ(h.rfind("return {status=0,code=\"b0b1b2b3b4b5b6b7b8b9babbbcbdbebf\",id=3002,", 0), 0u)
      << h << DUMP(run);
  EXPECT_NE(h.find("username=\"fb-e2e3\""), std::string::npos) << h;

  // A refusal of the user server reaches the client with its text, and writes no record.
  core.Script(testkit::kChannelLoginRequest,
              {.body = testkit::LoginByOtherReply{.result = 5, .hallID = 99}.Encode()});
  EXPECT_EQ(MessageLogin(**tcp, 79, "type=facebook&fid=e2e4"),
            "return {status=5,msg=\"账号被封停，请联系客服(ID:99)\"}")
      << DUMP(run);
  // A verifier's refusal: status 120, nothing sent upstream.
  size_t sent = run.platform->Parent().Count(testkit::kChannelLoginRequest);
  EXPECT_EQ(MessageLogin(**tcp, 80, "type=facebook"),
            "return {status=120,msg=\"系统错误，请稍后重试120\"}");
  EXPECT_EQ(run.platform->Parent().Count(testkit::kChannelLoginRequest), sent);

  // One record per successful login, in order: TCP, WebSocket, HTTP.
  auto recs = kafka.Records(3);
  ASSERT_EQ(recs.size(), 3u) << DUMP(run);
  const char* names[] = {"fb-e2e1", "fb-e2e2", "fb-e2e3"};
  for (size_t i = 0; i < 3; ++i) {
    SCOPED_TRACE(names[i]);
    EXPECT_NE(recs[i].find(std::string(R"("username":")") + names[i] + R"(",)"),
              std::string::npos)
        << recs[i];
    EXPECT_NE(recs[i].find(R"("userfrom":)" + std::to_string(kFacebookUserFrom)),
              std::string::npos)
        << recs[i];
    EXPECT_NE(recs[i].find(R"("event":48})"), std::string::npos) << recs[i];
  }
  EXPECT_NE(recs[0].find(R"("hallid":12,"hallip":"127.0.0.1")"), std::string::npos) << recs[0];
  EXPECT_NE(recs[1].find(R"("ismingamelogin":true)"), std::string::npos) << recs[1];
  EXPECT_NE(recs[2].find(R"("devicecode":"http-device")"), std::string::npos) << recs[2];
}

TEST(E2EChannelLogin, UserServerSilenceAndParentLost) {
  Instance run;
  testkit::CoreAnswers core(run.platform->Parent());
  testkit::ServeChannelLogin(core);
  ASSERT_TRUE(run.Start()) << DUMP(run);
  auto c = run.DialTCP();
  ASSERT_TRUE(c) << c.error().Text();
  ASSERT_TRUE(Handshake(**c));

  // No answer within 5 s: the generic text, and the next login on the connection is served.
  core.Script(testkit::kChannelLoginRequest, {.kind = CoreAnswer::Kind::NoReply});
  EXPECT_EQ(MessageLogin(**c, 1, "type=facebook&fid=s1"),
            "return {status=7,msg=\"系统错误，请稍后重试7\"}")
      << DUMP(run);
  EXPECT_TRUE(run.proc->WaitOutput("login: user service timeout")) << DUMP(run);
  std::string ok = MessageLogin(**c, 2, "type=facebook&fid=s2");
  EXPECT_EQ(ok.rfind("return {status=0,", 0), 0u) << ok << DUMP(run);

  // The parent link breaks while a login waits: the process ends with 255.
  core.Script(testkit::kChannelLoginRequest, {.kind = CoreAnswer::Kind::Hold});
  ASSERT_FALSE((*c)->Send(ChannelLogin(3, kURI, "type=facebook&fid=s3")));
  ASSERT_TRUE(run.platform->Parent().WaitMessage(testkit::kChannelLoginRequest, 2));
  run.platform->Parent().CloseConnection();
  EXPECT_EQ(run.proc->WaitExit(20s), 255) << DUMP(run);
}

}  // namespace
