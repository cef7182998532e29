// The jd verifier against the fake channel server, whose simulator checks the HMAC-SHA256
// author header and reads the JSON body on its own.
#include "internal/thirdparty/jdh5/jdh5.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "libs/utils/digest.h"
#include "testkit/channelserver/canary.h"
#include "testkit/channelserver/jdh5_sim.h"
#include "testkit/channelserver/verify_run.h"

namespace brisend::tp::jdh5 {
namespace {

using ::testing::IsEmpty;

TEST(JdVerify, LoginsAndRefusals) {
  testkit::ChannelServer::TrustTestCA();
  testkit::ChannelServer cs;
  testkit::SecretCanary canary;
  const std::string key = canary.Make("key");
  const std::string pin = "pin \"quoted\" \\ \xe4\xb8\xad";
  JingdongH5 v;
  ASSERT_FALSE(v.Config("version: \"1.0\"\nvender_id: v1\nsku: s\nkey: \"" + key +
                        "\"\ncheck_pin_url: " + cs.HttpsURL("/pin") + "\n"));
  cs.SetHandler("/pin", testkit::sim::MakeJd({"v1", "1.0", key, pin}));
  auto p = testkit::LoginParams(1, 1, {{"ticket", pin}, {"nickName", "N"}, {"icon", "http://a"}});
  auto [r, err] = testkit::RunVerify(v, p);
  ASSERT_FALSE(err) << err.Text();
  EXPECT_EQ(r->UserName, "jd" + ::utils::Md5Sum(pin));
  EXPECT_EQ(r->OpenID, r->UserName);
  EXPECT_EQ(r->NickName, "N");
  EXPECT_EQ(r->AvatarURL, "http://a");
  auto again = testkit::LoginParams(1, 1, {{"ticket", pin}});
  auto [r2, err2] = testkit::RunVerify(v, again);
  ASSERT_FALSE(err2);
  EXPECT_EQ(r2->UserName, r->UserName);
  EXPECT_EQ(r2->NickName, r->UserName);
  const auto reqs = cs.Requests("/pin");
  ASSERT_EQ(reqs.size(), 2u);
  EXPECT_NE(reqs[0].Header("uuid"), reqs[1].Header("uuid"));
  EXPECT_NE(reqs[0].Header("author"), reqs[1].Header("author"));
  EXPECT_EQ(reqs[0].Header("Accept"), "application/json");

  struct Case {
    std::string name;
    std::function<void()> script;
    std::string err;
    std::string msg;
  };
  const Case cases[] = {
      {"other pin",
       [&] {
         cs.SetHandler("/pin", testkit::sim::MakeJd({"v1", "1.0", key, "x"}));
       },
       "check pin failed, code: 404, msg: pin",
       "return {status=120,msg=\"系统错误，请稍后重试120(CODE:404)\"}"},
      {"author with another key",
       [&] {
         cs.SetHandler("/pin", testkit::sim::MakeJd({"v1", "1.0", "k2", pin}));
       },
       "check pin failed, code: 401",
       "return {status=120,msg=\"系统错误，请稍后重试120(CODE:401)\"}"},
      {"not json", [&] { cs.Set("/pin", {.body = "oops"}); },
       "unmarshal failed, rsp: oops, error: ", ""},
      {"status", [&] { cs.Set("/pin", {.status = 500}); }, "post failed, url: https://", ""},
  };
  for (const auto& c : cases) {
    c.script();
    auto q = testkit::LoginParams(1, 1, {{"ticket", pin}});
    auto [res, e] = testkit::RunVerify(v, q);
    ASSERT_TRUE(e) << c.name;
    EXPECT_EQ(e.Text().rfind(c.err, 0), 0u) << c.name << ": " << e.Text();
    EXPECT_EQ(res ? res->Msg : "", c.msg) << c.name;
    EXPECT_EQ(e.Text().find(pin), std::string::npos) << c.name;
    EXPECT_THAT(canary.Leaks("", e), IsEmpty()) << c.name;
  }
  auto none = testkit::LoginParams(1, 1, {});
  EXPECT_EQ(testkit::RunVerify(v, none).second.Text(), "param(ticket) is required");
  EXPECT_EQ(LocalStamp(std::chrono::system_clock::now()).size(), 14u);
}

}  // namespace
}  // namespace brisend::tp::jdh5
