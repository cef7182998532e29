// Tests of the lh, liantongh5 and moston verifiers (remote checks with open-ID shortcuts).
#include "internal/thirdparty/lh/lh.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <boost/asio/executor_work_guard.hpp>

#include <thread>

#include "configs/configs.h"
#include "internal/env/redis/client.h"
#include "internal/thirdparty/frame/course.h"
#include "internal/thirdparty/liantongh5/liantongh5.h"
#include "internal/thirdparty/moston/moston.h"
#include "libs/utils/digest.h"
#include "testkit/channelserver/canary.h"
#include "testkit/channelserver/channelserver.h"
#include "testkit/channelserver/run_verify.h"
#include "testkit/channelserver/sim_digest.h"
#include "testkit/stores/stores.h"

namespace brisend::tp {
namespace {

using ::testing::IsEmpty;
using ::testing::StartsWith;

using testkit::sim::Md5Hex;

TEST(Lh, SignedTokenCheckAndHash) {
  testkit::SecretCanary canary;
  testkit::ChannelServer cs;
  testkit::ChannelServer::TrustTestCA();
  std::string secret = canary.Make("lhsecret");
  std::string token = canary.Make("lhtoken") + "&+";
  // The channel: checks the header signature, answers the open ID of the token.
  auto sim = [&](std::string key, std::string openID) {
    return [=](const testkit::ChannelRequest& r) {
      if (r.Header("Appkey") != key) return testkit::ChannelReply::JSON(R"({"code":1,"msg":"key"})");
      std::string want = Md5Hex(r.Form("accessToken") + key + r.Header("Timestamp") + r.Header("Nonce") + secret);
      if (r.Header("Sign") != want) return testkit::ChannelReply::JSON(R"({"code":2,"msg":"sign"})");
      if (r.Form("accessToken") != token) return testkit::ChannelReply::JSON(R"({"code":3})");
      return testkit::ChannelReply::JSON(nlohmann::json{{"code", 0}, {"data", openID}}.dump());
    };
  };
  cs.SetHandler("/lh", sim("klh", "open-lh"));
  cs.SetHandler("/lhtest", sim("klh", "open-test"));
  cs.SetHandler("/qy", sim("kqy", "open-qy"));
  lh::Lh v;
  ASSERT_FALSE(v.Config("lh:\n  userinfo_url: " + cs.HttpsURL("/lh") + "\n  userinfo_url_test: " + cs.HttpsURL("/lhtest") +
                        "\n  key: klh\n  secret: " + secret + "\nqy:\n  userinfo_url: " + cs.HttpsURL("/qy") +
                        "\n  key: kqy\n  secret: " + secret + "\n"));
  struct Case {
    std::map<std::string, std::string> q;
    std::string openID;
  } cases[] = {
      {{{"accessToken", token}}, "open-lh"},
      {{{"accessToken", token}, {"channel", "QY"}}, "open-lh"},
      {{{"accessToken", token}, {"channel", "qy"}}, "open-qy"},
      {{{"accessToken", token}, {"isTest", "1"}}, "open-test"},
      {{{"accessToken", token}, {"isTest", "true"}}, "open-lh"},
  };
  for (auto& c : cases) {
    auto p = testkit::MakeParams(c.q);
    auto [r, err] = testkit::RunVerify(v, p);
    ASSERT_FALSE(err) << err.Text();
    EXPECT_EQ(r->UserName, "lh" + ::utils::Md5Sum(c.openID));
    EXPECT_EQ(r->NickName, r->UserName);
    EXPECT_EQ(r->Sex, 1);
    EXPECT_TRUE(r->AfterLogin);
  }

  // The after-login hash: both fields, then the expiry.
  testkit::RedisServer redis;
  boost::asio::io_context io;
  auto work = boost::asio::make_work_guard(io);
  std::thread t([&] { io.run(); });
  env::redis::Options o;
  o.addr = redis.Addr();
  auto rc = std::make_shared<env::redis::RedisClient>(io.get_executor(), o);
  SetHashStoreForTest(rc);
  auto p = testkit::MakeParams({{"accessToken", token}});
  {
    // The hash writes run on the request's executor, so the verification runs on io here.
    auto [r, err] = boost::asio::co_spawn(io, v.Verify(p), boost::asio::use_future).get();
    ASSERT_TRUE(r);
    r->AfterLogin(9);
  }
  std::vector<std::pair<std::string, std::string>> h;
  for (int i = 0; i < 200 && h.size() < 2; ++i) {
    auto got = boost::asio::co_spawn(io, rc->HGetAll("user_9"), boost::asio::use_future).get();
    if (got) h = *got;
    if (h.size() < 2) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  std::map<std::string, std::string> hm(h.begin(), h.end());
  EXPECT_EQ(hm["lh_token"], token);
  EXPECT_EQ(hm["lh_openid"], "open-lh");
  // The client goes while its context still runs, so its connection can close there; the
  // context then ends by running out of work.
  SetHashStoreForTest(nullptr);
  rc.reset();
  work.reset();
  t.join();

  struct Bad {
    std::string body, want;
    bool msg;
  } bad[] = {{R"({"code":"0","data":"abc"})", "parse code error: ", false},
             {R"({"code":0,"data":123})", "parse data error: ", false},
             {R"({"code":0,"data":""})", "parse data error: ", false},
             {R"({"code":7})", "get userinfo failed, code: 7", true},
             {"oops", "parse code error: ", false}};
  for (auto& b : bad) {
    cs.Set("/lh", testkit::ChannelReply::JSON(b.body));
    auto [r, err] = testkit::RunVerify(v, p);
    EXPECT_THAT(err.Text(), StartsWith(b.want));
    EXPECT_EQ(r.has_value(), b.msg);
  }
  lh::Lh noQY;
  ASSERT_FALSE(noQY.Config("lh:\n  key: k\n"));
  auto qy = testkit::MakeParams({{"accessToken", "t"}, {"channel", "qy"}});
  EXPECT_EQ(testkit::RunVerify(noQY, qy).second.Text(), "get lh appinfo failed, channel: qy");
  cs.Set("/lh", {.status = 500});
  auto [r, err] = testkit::RunVerify(v, p);
  EXPECT_THAT(err.Text(), StartsWith("post failed, url: https://127.0.0.1:"));
  EXPECT_THAT(canary.Leaks("", err), IsEmpty());
  EXPECT_THAT(canary.FindInLog(), IsEmpty());
}

TEST(LiantongH5, VerifyThenRoleCallback) {
  testkit::SecretCanary canary;
  testkit::ChannelServer cs;
  testkit::ChannelServer::TrustTestCA();
  std::string key = canary.Make("ltkey");
  std::string token = canary.Make("lttoken");
  cs.SetHandler("/verify", [&](const testkit::ChannelRequest& r) {
    if (r.Query("sign") != Md5Hex(r.Query("time") + "lt-app" + r.Query("u_token") + key))
      return testkit::ChannelReply::JSON(R"({"code":"false","data":"sign error"})");
    if (r.Query("u_token") != token) return testkit::ChannelReply::JSON(R"({"code":"false","data":{"msg":"x"}})");
    return testkit::ChannelReply::JSON(R"({"code":"true","data":{"uid":"42"}})");
  });
  cs.Set("/role", testkit::ChannelReply::JSON(R"({"code":0,"message":"ok"})"));
  liantongh5::LiantongH5 v;
  ASSERT_FALSE(v.Config("app_id: lt-app\nlogin_key: " + key + "\nverify_user_url: " + cs.HttpsURL("/verify?") +
                        "\nrole_callback_url: " + cs.HttpsURL("/role") + "\n"));
  auto open = testkit::MakeParams({{"openid", "o7"}});
  auto [r0, e0] = testkit::RunVerify(v, open);
  EXPECT_EQ(r0->UserName, "liantongh5o7");
  EXPECT_EQ(cs.Count("/verify"), 0u);

  auto p = testkit::MakeParams({{"time", "1700000000"}, {"u_token", token}});
  auto [r, err] = testkit::RunVerify(v, p);
  ASSERT_FALSE(err) << err.Text();
  EXPECT_EQ(r->UserName, "liantongh542");
  EXPECT_EQ(r->OpenID, "42");
  auto role = cs.Requests("/role").back();
  EXPECT_EQ(role.Form("uid"), "42");
  EXPECT_EQ(role.Form("charid"), Md5Hex("liantongh542"));
  EXPECT_EQ(role.Form("role_name"), "地主");
  EXPECT_EQ(role.Form("serverid"), "1");
  EXPECT_EQ(role.Form("sign"), Md5Hex("42lt-app1" + key));
  EXPECT_THAT(cs.Requests("/verify").back().target, ::testing::HasSubstr("/verify?&time="));

  // A role endpoint that is down changes nothing; its failure line has no key or sign.
  cs.Set("/role", {.drop = true});
  auto [r1, e1] = testkit::RunVerify(v, p);
  ASSERT_FALSE(e1);
  bool logged = false;
  for (auto& l : canary.LogLines()) logged |= l.find("role callback failed, url: ") != std::string::npos;
  EXPECT_TRUE(logged);

  struct Case {
    std::string body, want;
  } cases[] = {{R"({"code":"false","data":"no such user"})", "no such user"},
               {R"({"code":"false","data":{"msg":"x"}})", "verify user refused: "},
               {R"({"code":"true","data":{"uid":42}})", "unrecognized result: map[string]interface {}("},
               {R"({"code":true})", "unmarshal result error: "}};
  for (auto& c : cases) {
    cs.Set("/verify", testkit::ChannelReply::JSON(c.body));
    auto [rc, ec] = testkit::RunVerify(v, p);
    EXPECT_FALSE(rc);
    EXPECT_THAT(ec.Text(), StartsWith(c.want));
  }
  auto noTime = testkit::MakeParams({{"u_token", token}});
  EXPECT_EQ(testkit::RunVerify(v, noTime).second.Text(), "param(time) is required");
  liantongh5::LiantongH5 empty;
  EXPECT_EQ(testkit::RunVerify(empty, p).second.Text(), "invalid thirdparty config of liantongh5");
  cs.Set("/verify", {.status = 500});
  auto [r2, e2] = testkit::RunVerify(v, p);
  EXPECT_THAT(e2.Text(), StartsWith("http get error: "));
  EXPECT_THAT(canary.Leaks("", e2), IsEmpty());
  EXPECT_THAT(canary.FindInLog(), IsEmpty());
}

TEST(Moston, CodeTradedForTokenAndProfile) {
  testkit::SecretCanary canary;
  testkit::ChannelServer cs;
  testkit::ChannelServer::TrustTestCA();
  ASSERT_FALSE(configs::InitThirdPartyText("userfrom:\n  moston: 41\n"));
  std::string secret = canary.Make("mwsecret");
  std::string code = canary.Make("mwcode");
  cs.SetHandler("/token", [&](const testkit::ChannelRequest& r) {
    if (r.Query("appkey") != "mk" || r.Query("secret") != secret || r.Query("code") != code)
      return testkit::ChannelReply::JSON(R"({"code":401,"msg":"invalid code"})");
    return testkit::ChannelReply::JSON(R"({"code":200,"data":{"access_token":"at-123456","open_id":"tok-open"}})");
  });
  cs.SetHandler("/info", [](const testkit::ChannelRequest& r) {
    if (r.Query("access_token") != "at-123456") return testkit::ChannelReply::JSON(R"({"code":403,"msg":"token"})");
    return testkit::ChannelReply::JSON(
        R"({"code":200,"data":{"nick_name":"M","user_icon":"http://i","gender":0,"open_id":"info-open","union_id":"un"}})");
  });
  moston::Moston unconfigured;
  auto withCode = testkit::MakeParams({{"code", code}});
  EXPECT_EQ(testkit::RunVerify(unconfigured, withCode).second.Text(), "moston config is nil");
  auto open = testkit::MakeParams({{"openid", "o1"}, {"code", code}});
  auto [r0, e0] = testkit::RunVerify(unconfigured, open);
  EXPECT_EQ(r0->UserName, "mw" + ::utils::Md5Sum("o1"));

  moston::Moston v;
  ASSERT_FALSE(v.Config("access_token_url: " + cs.HttpsURL("/token?appkey=%s&secret=%s&code=%s") +
                        "\nuserinfo_url: " + cs.HttpsURL("/info?access_token=%s&open_id=%s") + "\nkey: mk\nsecret: " +
                        secret + "\n"));
  auto [r, err] = testkit::RunVerify(v, withCode);
  ASSERT_FALSE(err) << err.Text();
  EXPECT_EQ(r->UserName, "mw" + ::utils::Md5Sum("info-open"));
  EXPECT_EQ(r->OpenID, "info-open");
  EXPECT_EQ(r->UnionID, "un");
  EXPECT_EQ(r->Sex, 1);
  EXPECT_EQ(r->UserFrom, 41);
  canary.Watch("at-123456", "access token");

  auto wrong = testkit::MakeParams({{"code", "bad-code"}});
  auto [r1, e1] = testkit::RunVerify(v, wrong);
  EXPECT_EQ(r1->Msg, "return {status=120,msg=\"系统错误，请稍后重试120(CODE:401)\"}");
  EXPECT_EQ(e1.Text(), "get access token failed, code: 401, msg: invalid code");
  EXPECT_EQ(cs.Count("/info"), 1u);
  cs.Set("/info", {.status = 500});
  auto [r2, e2] = testkit::RunVerify(v, withCode);
  EXPECT_THAT(e2.Text(), StartsWith("get failed, url: https://127.0.0.1:"));
  EXPECT_THAT(canary.Leaks("", e2), IsEmpty());
  EXPECT_THAT(canary.FindInLog(), IsEmpty());
}

}  // namespace
}  // namespace brisend::tp
