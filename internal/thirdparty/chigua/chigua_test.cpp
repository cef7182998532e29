// The chigua verifier against the fake channel server, whose simulator recomputes the hex of
// the hex MD5 on its own.
#include "internal/thirdparty/chigua/chigua.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "testkit/channelserver/canary.h"
#include "testkit/channelserver/chigua_sim.h"
#include "testkit/channelserver/verify_run.h"

namespace brisend::tp::chigua {
namespace {

using ::testing::IsEmpty;

TEST(ChiguaVerify, LoginsAndRefusals) {
  testkit::ChannelServer::TrustTestCA();
  testkit::ChannelServer cs;
  testkit::SecretCanary canary;
  const std::string key = canary.Make("app_key");
  const std::string token = canary.Make("token") + " +/=&\xe4\xb8\xad";
  ChiGua v;
  ASSERT_FALSE(
      v.Config("app_id: a1\napp_key: \"" + key + "\"\nverify_url: " + cs.HttpsURL("/cg") + "\n"));
  struct Case {
    std::string name;
    std::function<void()> script;
    testkit::ParamList params;
    std::string err;  // "" accepted
  };
  auto sim = [&](std::string code) {
    return [&cs, &key, &token, code] {
      cs.SetHandler("/cg", testkit::sim::MakeChigua({"a1", key, token, code}));
    };
  };
  const testkit::ParamList ok{
      {"uid", "u 1+/=&"}, {"token", token}, {"nick_name", "N"}, {"avatar", "http://a"}};
  const Case cases[] = {
      {"accepted", sim("200"), ok, ""},
      {"platform refuses", sim("500"), ok, "500: m500"},
      {"token refused", sim("200"), {{"uid", "u"}, {"token", "x"}}, "403: m403"},
      {"empty uid accepted by the platform",
       sim("200"),
       {{"token", token}},
       "chigua verify failed: empty uid"},
      {"numeric code", [&] { cs.Set("/cg", testkit::ChannelReply::JSON(R"({"resultCode":200})")); },
       ok, "parse response body: "},
      {"status", [&] { cs.Set("/cg", {.status = 502}); }, ok, "http: 502 Bad Gateway"},
      {"dropped", [&] { cs.Set("/cg", {.drop = true}); }, ok, "make http request: "},
  };
  for (const auto& c : cases) {
    c.script();
    auto p = testkit::LoginParams(1, 1, c.params);
    auto [r, err] = testkit::RunVerify(v, p);
    EXPECT_THAT(canary.Leaks("", err), IsEmpty()) << c.name;
    if (c.err.empty()) {
      ASSERT_FALSE(err) << c.name << ": " << err.Text();
      EXPECT_EQ(r->UserName, "u 1+/=&");
      EXPECT_EQ(r->OpenID, "u 1+/=&");
      EXPECT_EQ(r->NickName, "N");
      EXPECT_EQ(r->AvatarURL, "http://a");
      EXPECT_EQ(r->Sex, 0);
      const auto req = cs.Requests("/cg").back();
      EXPECT_EQ(req.Header("Content-Type"), "application/x-www-form-urlencoded");
      EXPECT_EQ(req.Form("sign").size(), 64u);
      continue;
    }
    ASSERT_TRUE(err) << c.name;
    EXPECT_FALSE(r) << c.name;  // no coded reply: the pipeline's default text
    EXPECT_EQ(err.Text().rfind(c.err, 0), 0u) << c.name << ": " << err.Text();
  }
  // The empty uid and token are sent as they are; the platform decides.
  const auto empty = cs.Requests("/cg");
  bool sawEmpty = false;
  for (const auto& r : empty) sawEmpty |= r.form.count("uid") && r.Form("uid").empty();
  EXPECT_TRUE(sawEmpty);
}

}  // namespace
}  // namespace brisend::tp::chigua
