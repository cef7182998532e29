// Channel logins through the built brisend: trust-family and kestrix logins over message 22
// (TCP and WebSocket) and "/loginbyother", against the local platform (the fake parent plays
// the user server); refusals reach the client with exactly their texts, and no secret of the
// request reaches the process's output.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>

#include "testkit/channelserver/canary.h"
#include "testkit/channelserver/kestrix_sim.h"
#include "testkit/client/client.h"
#include "testkit/platform/channel/channel_answers.h"
#include "tests/e2e/harness.h"

namespace {

using namespace std::chrono_literals;

#define DUMP(run) "stdout:\n" << (run).proc->Output() << "\nstderr:\n" << (run).proc->Error()

// A first URI segment of the channel logins keyed by the parameter "type".
constexpr const char* kURI = "tpboi85cw/login";
constexpr const char* kRefused120 = "return {status=120,msg=\"系统错误，请稍后重试120\"}";
constexpr const char* kIllegalOpenID =
    "return {status=20000,code=\"EC_KESTRIX_PARAMS\",msg=\"系统错误(C), "
    "请稍后重试.\",detail=\"illegal openid\"}";

// The reply text of message 23 with the request's key and the mark 200, or "".
std::string ReplyText(const pactline::Message& m, uint64_t wantKey) {
  auto r = testkit::ParseChannelLoginReply(m);
  if (!r || r->key != wantKey || r->mark != 200) return "";
  return r->text;
}

// The user server's view of the last channel login.
std::optional<testkit::LoginByOtherRequest> LastLogin(e2e::Instance& run) {
  size_t n = run.platform->Parent().Count(testkit::kChannelLoginRequest);
  if (n == 0) return std::nullopt;
  auto m = run.platform->Parent().WaitMessage(testkit::kChannelLoginRequest, n - 1);
  if (!m) return std::nullopt;
  return testkit::ParseLoginByOther(m->GetBody());
}

std::string PostOther(uint16_t port, const std::string& uri, const std::string& value) {
  std::string body = testkit::ChannelLoginJSON(uri, value);
  return e2e::Instance::HTTPBody(e2e::Instance::HTTPRequest(port, "POST", "/loginbyother", body));
}

struct E2EVerifier : testing::TestWithParam<bool> {
  void SetUp() override {
    testkit::ServeChannelLogin(core);
    ASSERT_TRUE(run.Start()) << DUMP(run);
    auto dial = GetParam() ? run.DialWS() : run.DialTCP();
    ASSERT_TRUE(dial) << dial.error().Text();
    client = std::move(*dial);
    ASSERT_FALSE(client->Send(testkit::HandshakeMsg()));
    ASSERT_TRUE(client->WaitFor(1));
  }

  std::string Login(const std::string& query) {
    uint64_t key = ++keys;
    if (client->Send(testkit::ChannelLoginMsg(key, kURI, query))) return "send failed";
    auto m = client->WaitFor(23, 20s);
    if (!m) return "no reply: " + m.error().Text();
    return ReplyText(*m, key);
  }

  testkit::SecretCanary canary{false};
  e2e::Instance run;
  testkit::CoreAnswers core{run.platform->Parent()};
  std::unique_ptr<testkit::PactClient> client;
  uint64_t keys = 100;
};

TEST_P(E2EVerifier, TrustFamilyLogins) {
  std::string token = canary.Make("ttgtoken");
  std::string reply = Login("type=huawei&playerId=p1&displayName=Nick");
  EXPECT_THAT(reply, testing::StartsWith("return {status=0,")) << reply << DUMP(run);
  EXPECT_THAT(reply, testing::HasSubstr("openid=\"p1\"")) << reply;
  EXPECT_THAT(reply, testing::HasSubstr("username=\"hwp1\"")) << reply;
  auto req = LastLogin(run);
  ASSERT_TRUE(req);
  EXPECT_EQ(req->userName, u"hwp1");
  EXPECT_EQ(req->userFrom, 44);  // huawei's code in the platform's thirdparty.yaml
  EXPECT_EQ(req->appID, testkit::DevPlatform::kAppID);

  // vivoh5 logs in with the code of vivo; the type is read regardless of case and blanks.
  reply = Login("type=%20VIVOH5%20&openid=v1");
  EXPECT_THAT(reply, testing::StartsWith("return {status=0,")) << reply << DUMP(run);
  req = LastLogin(run);
  ASSERT_TRUE(req);
  EXPECT_EQ(req->userFrom, 48);

  // ttg: the token only has to be there, and never reaches the output.
  reply = Login("type=ttg&open_id=t1&token=" + token);
  EXPECT_THAT(reply, testing::StartsWith("return {status=0,")) << reply << DUMP(run);
  // Refusals of the trust family carry no text of their own: the pipeline's default.
  EXPECT_EQ(Login("type=apple&nickname=x"), kRefused120) << DUMP(run);
  EXPECT_EQ(Login("type=hxds&uid=0"), kRefused120);
  EXPECT_EQ(Login("type=ttg&open_id=t1&token="), kRefused120);
  EXPECT_THAT(canary.Find("brisend output", run.proc->Output() + run.proc->Error()),
              testing::IsEmpty());
}

TEST_P(E2EVerifier, KestrixLogins) {
  testkit::sim::KestrixRecord r;
  r.traceid = "trace-1";
  r.appid = "1";
  r.channelid = "1";
  r.method = "login";
  r.openid = "kx-player-9";
  r.tokenid = canary.Make("tokenid");
  r.ts = 1700000000000;
  std::string sealed = testkit::sim::KestrixSeal(testkit::DevPlatform::kKestrixAppKey, r);
  canary.Watch(testkit::DevPlatform::kKestrixAppKey, "app key");
  std::string reply = Login("type=kestrix&nickname=K&openid=" + testkit::QueryEscape(sealed));
  EXPECT_THAT(reply, testing::StartsWith("return {status=0,")) << reply << DUMP(run);
  EXPECT_THAT(reply, testing::HasSubstr("username=\"kx-player-9\"")) << reply;
  // The login data of every channel login is sealed with the application's key.
  EXPECT_THAT(reply, testing::Not(testing::HasSubstr("logindata=\"\""))) << reply;
  auto req = LastLogin(run);
  ASSERT_TRUE(req);
  EXPECT_EQ(req->userName, u"kx-player-9");
  EXPECT_EQ(req->userFrom, 51);

  // Sealed with another key, truncated, not the JSON record: one and the same text.
  std::string other = testkit::sim::KestrixSeal("another-app-key!", r);
  std::string notJSON =
      testkit::sim::KestrixSeal(testkit::DevPlatform::kKestrixAppKey, "plain words");
  for (const std::string& bad : {other, sealed.substr(0, 24), notJSON}) {
    EXPECT_EQ(Login("type=kestrix&openid=" + testkit::QueryEscape(bad)), kIllegalOpenID)
        << DUMP(run);
  }
  EXPECT_THAT(canary.Find("brisend output", run.proc->Output() + run.proc->Error()),
              testing::IsEmpty());
}

INSTANTIATE_TEST_SUITE_P(Transports, E2EVerifier, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? "WebSocket" : "TCP"; });

TEST(E2EVerifierHTTP, LoginByOther) {
  e2e::Instance run;
  testkit::CoreAnswers core(run.platform->Parent());
  testkit::ServeChannelLogin(core);
  ASSERT_TRUE(run.Start()) << DUMP(run);
  uint16_t port = run.platform->Config().wsPort;
  std::string reply = PostOther(port, kURI, "type=xd&xduid=x7&sex=2");
  EXPECT_THAT(reply, testing::StartsWith("return {status=0,")) << reply << DUMP(run);
  auto req = LastLogin(run);
  ASSERT_TRUE(req);
  EXPECT_EQ(req->userFrom, 50);
  EXPECT_EQ(PostOther(port, kURI, "type=facebook"), kRefused120);

  testkit::sim::KestrixRecord r;
  r.openid = "kx-http";
  std::string sealed = testkit::sim::KestrixSeal(testkit::DevPlatform::kKestrixAppKey, r);
  reply = PostOther(port, kURI, "type=kestrix&openid=" + testkit::QueryEscape(sealed));
  EXPECT_THAT(reply, testing::HasSubstr("username=\"kx-http\"")) << reply << DUMP(run);
  EXPECT_EQ(PostOther(port, kURI, "type=kestrix&openid=AAAA"), kIllegalOpenID);
}

}  // namespace
