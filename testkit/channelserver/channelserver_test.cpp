// The fake channel server over real sockets through the service's own HTTP helpers: both
// schemes with certificate verification, scripts, sequences, faults, the request log; and
// the secret canary.
#include "testkit/channelserver/channelserver.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "internal/pkg/log/log.h"
#include "internal/pkg/utils/http.h"
#include "testkit/channelserver/await.h"
#include "testkit/channelserver/canary.h"

namespace testkit {
namespace {

namespace bu = brisend::utils;
using brisend::httpclient::Context;
using namespace std::chrono_literals;

struct ChannelServerTest : testing::Test {
  void SetUp() override { ChannelServer::TrustTestCA(); }
  ChannelServer cs;
};

TEST_F(ChannelServerTest, BothSchemesShareScriptsAndLog) {
  cs.Set("/info", ChannelReply::JSON(R"({"code":0})"));
  for (const std::string& url : {cs.HttpURL("/info?a=1&b=x+y"), cs.HttpsURL("/info?a=2")}) {
    auto body = Await(bu::Get(Context::WithTimeout(5s), url, {}, {{"x-sign", "S"}}, true));
    ASSERT_TRUE(body) << body.error().Text();
    EXPECT_EQ(*body, R"({"code":0})");
  }
  auto log = cs.Requests("/info");
  ASSERT_EQ(log.size(), 2u);
  EXPECT_FALSE(log[0].tls);
  EXPECT_TRUE(log[1].tls);
  EXPECT_EQ(log[0].Query("b"), "x y");
  EXPECT_EQ(log[0].query, "a=1&b=x+y");
  EXPECT_EQ(log[1].Query("a"), "2");
  EXPECT_EQ(log[0].Header("X-SIGN"), "S");
  EXPECT_TRUE(log[0].HasHeader("x-sign"));
  EXPECT_EQ(cs.Count("/info"), 2u);
  auto missing = Await(bu::Get(Context::WithTimeout(5s), cs.HttpURL("/nothing"), {}, {}, true));
  EXPECT_FALSE(missing);
}

TEST_F(ChannelServerTest, BodiesAreParsedAsFormOrJSON) {
  cs.Set("/form", ChannelReply::JSON("{}"));
  ASSERT_TRUE(Await(bu::PostMap(Context::WithTimeout(5s), cs.HttpsURL("/form"),
                                {{"token", "a b&c"}, {"uid", "7"}}, {}, true)));
  ASSERT_TRUE(
      Await(bu::Post(Context::WithTimeout(5s), cs.HttpsURL("/form"), R"({"appId":"x","n":1})",
                     {{"Content-Type", "application/json"}}, true)));
  auto log = cs.Requests("/form");
  ASSERT_EQ(log.size(), 2u);
  EXPECT_EQ(log[0].method, "POST");
  EXPECT_EQ(log[0].Form("token"), "a b&c");
  EXPECT_EQ(log[0].Form("uid"), "7");
  EXPECT_FALSE(log[0].json);
  ASSERT_TRUE(log[1].json);
  EXPECT_EQ((*log[1].json)["appId"], "x");
  EXPECT_TRUE(log[1].form.empty());
}

TEST_F(ChannelServerTest, SequencesHandlersAndFaults) {
  cs.SetSequence("/two", {ChannelReply::JSON("first"), ChannelReply::JSON("second")});
  cs.SetHandler("/echo", [](const ChannelRequest& r) { return ChannelReply::JSON(r.Query("v")); });
  cs.Set("/drop", {.drop = true});
  cs.Set("/slow", {.body = "late", .delay = 3s});
  cs.Set("/half", {.body = "0123456789", .truncate = true});
  cs.Set("/500", {.status = 500, .body = "oops"});
  auto get = [&](std::string url) {
    return Await(bu::Get(Context::WithTimeout(5s), url, {}, {}, true));
  };
  EXPECT_EQ(*get(cs.HttpURL("/two")), "first");
  EXPECT_EQ(*get(cs.HttpsURL("/two")), "second");
  EXPECT_EQ(*get(cs.HttpURL("/two")), "second");
  EXPECT_EQ(*get(cs.HttpURL("/echo?v=42")), "42");
  EXPECT_FALSE(get(cs.HttpsURL("/drop")));
  EXPECT_FALSE(get(cs.HttpURL("/half")));
  auto e500 = get(cs.HttpURL("/500"));
  ASSERT_FALSE(e500);
  EXPECT_EQ(e500.error().Text(), "500 Internal Server Error");
  auto slow = Await(bu::Get(Context::WithTimeout(200ms), cs.HttpsURL("/slow"), {}, {}, true));
  EXPECT_FALSE(slow);
  EXPECT_TRUE(cs.WaitForRequests(8));
  cs.ClearLog();
  EXPECT_TRUE(cs.Requests().empty());
}

TEST(SecretCanary, FindsSecretsInEveryForm) {
  SecretCanary canary;
  std::string s = canary.Make("appsecret");
  EXPECT_EQ(s.rfind("cnry-appsecret-", 0), 0u);
  canary.Watch("tok en/+=x", "token");
  canary.Watch("short");  // too short to be distinctive: ignored
  EXPECT_THAT(canary.Find("reply", "return {status=0}"), testing::IsEmpty());
  EXPECT_THAT(canary.Find("reply", "x" + s + "y"), testing::ElementsAre("reply: appsecret leaked"));
  EXPECT_THAT(canary.Find("url", "?t=tok+en%2F%2B%3Dx"), testing::ElementsAre("url: token leaked"));
  EXPECT_THAT(canary.Find("json", R"({"t":"tok en\/+=x"})"),
              testing::ElementsAre("json: token leaked"));
  brisend::log::Info("call failed", {{"url", "https://h/x"}});
  EXPECT_THAT(canary.FindInLog(), testing::IsEmpty());
  brisend::log::Error("call failed", {{"secret", s}});
  EXPECT_THAT(canary.Leaks("", utils::Error("e")), testing::SizeIs(1));
  EXPECT_THAT(canary.Leaks("", utils::Error("bad " + s)), testing::SizeIs(2));
}

}  // namespace
}  // namespace testkit
