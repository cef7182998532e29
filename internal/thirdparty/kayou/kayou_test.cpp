#include "internal/thirdparty/kayou/kayou.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "testkit/channelserver/canary.h"
#include "testkit/channelserver/gamecenter_sim.h"
#include "testkit/channelserver/run_verify.h"

namespace brisend::tp::kayou {
namespace {

using testkit::sim::GameCenter;
using ::testing::IsEmpty;
using ::testing::StartsWith;

class KayouTest : public ::testing::Test {
 protected:
  void SetUp() override {
    testkit::ChannelServer::TrustTestCA();
    secret_ = canary_.Make("kysecret");
    rel_ = std::make_unique<GameCenter>(cs_, GameCenter::Kind::Kayou, "/rel", "app-rel");
    dbg_ = std::make_unique<GameCenter>(cs_, GameCenter::Kind::Kayou, "/dbg", "app-dbg");
    ASSERT_FALSE(v_.Config("appinfos:\n  release:\n    pro_url: " + cs_.HttpsURL("/rel") +
                           "\n    appid: app-rel\n    secret: " + secret_ + "\n  debug:\n    pro_url: " +
                           cs_.HttpsURL("/dbg") + "\n    appid: app-dbg\n  noid:\n    pro_url: " +
                           cs_.HttpsURL("/rel") + "\n"));
  }
  testkit::SecretCanary canary_;
  testkit::ChannelServer cs_;
  std::unique_ptr<GameCenter> rel_, dbg_;
  std::string secret_;
  Kayou v_;
};

TEST_F(KayouTest, EntryChoiceAndProfile) {
  rel_->AddPlayer("f1", {.nick = "", .head = "http://h", .sex = 2});
  dbg_->AddPlayer("f1", {.nick = "D", .head = "http://d", .sex = 1});
  struct Case {
    std::map<std::string, std::string> q;
    std::string nick;
  } cases[] = {
      {{{"fid", "f1"}, {"is_debug", "1"}}, "kayouf1"},  // release entry, empty nick -> user name
      {{{"fid", "f1"}, {"is_debug", "true"}}, "D"},
      {{{"fid", "f1"}, {"is_debug", "01"}}, "D"},
      {{{"fid", "f1"}}, "D"},
      {{{"fid", "f1"}, {"channel", "release"}}, "kayouf1"},
  };
  for (auto& c : cases) {
    auto p = testkit::MakeParams(c.q);
    auto [r, err] = testkit::RunVerify(v_, p);
    ASSERT_FALSE(err) << err.Text();
    EXPECT_EQ(r->UserName, "kayouf1");
    EXPECT_EQ(r->OpenID, "f1");
    EXPECT_EQ(r->NickName, c.nick);
  }
  EXPECT_THAT(canary_.FindInLog(), IsEmpty());
}

TEST_F(KayouTest, Refusals) {
  auto none = testkit::MakeParams({});
  EXPECT_EQ(testkit::RunVerify(v_, none).second.Text(), "param(fid) is required");
  auto noid = testkit::MakeParams({{"fid", "f1"}, {"channel", "noid"}});
  auto [r1, e1] = testkit::RunVerify(v_, noid);
  EXPECT_THAT(e1.Text(), StartsWith("get appinfo failed, channel: noid, appinfo: {ProURL:https://127.0.0.1:"));
  auto absent = testkit::MakeParams({{"fid", "f1"}, {"channel", "x"}});
  EXPECT_EQ(testkit::RunVerify(v_, absent).second.Text(), "get appinfo failed, channel: x, appinfo: <nil>");
  // The service's refusal: status 120 with its code.
  auto unknown = testkit::MakeParams({{"fid", "nobody"}});
  auto [r2, e2] = testkit::RunVerify(v_, unknown);
  ASSERT_TRUE(r2);
  EXPECT_EQ(r2->Msg, "return {status=120,msg=\"系统错误，请稍后重试120(CODE:7)\"}");
  EXPECT_THAT(e2.Text(), StartsWith("url: https://127.0.0.1:"));
  EXPECT_THAT(e2.Text(), ::testing::HasSubstr("sign=***"));
  // Transport failure: no code for the client.
  cs_.Set("/dbg", {.status = 500});
  auto [r3, e3] = testkit::RunVerify(v_, unknown);
  EXPECT_FALSE(r3);
  EXPECT_THAT(e3.Text(), StartsWith("post failed, url: https://127.0.0.1:"));
  cs_.Set("/dbg", testkit::ChannelReply::JSON(R"({"status":"0"})"));
  EXPECT_THAT(testkit::RunVerify(v_, unknown).second.Text(), StartsWith("unmarshal error: "));
}

}  // namespace
}  // namespace brisend::tp::kayou
