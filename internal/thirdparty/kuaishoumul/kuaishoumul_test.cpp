#include "internal/thirdparty/kuaishoumul/kuaishoumul.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "configs/configs.h"
#include "testkit/channelserver/canary.h"
#include "testkit/channelserver/channelserver.h"
#include "testkit/channelserver/run_verify.h"

namespace brisend::tp::kuaishoumul {
namespace {

using ::testing::IsEmpty;
using ::testing::StartsWith;

class KuaiShouMulTest : public ::testing::Test {
 protected:
  void SetUp() override {
    testkit::ChannelServer::TrustTestCA();
    ASSERT_FALSE(configs::InitThirdPartyText("userfrom:\n  kuaigame: 31\n  kuaishoumul: 32\n"));
    token_ = canary_.Make("kstoken");
    // The service: a valid token for game g1 of the Kuaishou app ks-a.
    cs_.SetHandler("/user", [t = token_](const testkit::ChannelRequest& r) {
      if (r.Query("app_id") != "ks-a") return testkit::ChannelReply::JSON(R"({"result":100200100,"error_msg":"bad \"app\""})");
      if (r.Query("game_token") != t) return testkit::ChannelReply::JSON(R"({"result":100202000})");
      return testkit::ChannelReply::JSON(R"({"result":1,"game_id":"g1","user_name":"KS","user_head":"http://h","user_gender":"M"})");
    });
    ASSERT_FALSE(v_.Config("user_info_url: " + cs_.HttpsURL("/user") +
                           "\napps:\n  1002-200:\n    appid: ks-a\n  1002-201:\n    appid: ks-b\n"));
  }
  testkit::SecretCanary canary_;
  testkit::ChannelServer cs_;
  std::string token_;
  KuaiShouMul v_;
};

TEST_F(KuaiShouMulTest, TokenOfTheGame) {
  auto p = testkit::MakeParams({{"game_id", "g1"}, {"game_token", token_}}, 1002, 200);
  auto [r, err] = testkit::RunVerify(v_, p);
  ASSERT_FALSE(err) << err.Text();
  EXPECT_EQ(r->UserName, "g1");
  EXPECT_EQ(r->OpenID, "g1");
  EXPECT_EQ(r->NickName, "KS");
  EXPECT_EQ(r->Sex, 1);
  EXPECT_EQ(r->UserFrom, 31);
  EXPECT_THAT(canary_.FindInLog(), IsEmpty());
}

TEST_F(KuaiShouMulTest, EveryRefusalIsAStatus20000Reply) {
  struct Case {
    std::map<std::string, std::string> q;
    uint32_t channel;
    std::string reply;  // scripted answer; "" : the service
    std::string msgPrefix, err;
  } cases[] = {
      {{}, 200, "", "return {status=20000,code=\"EC_KUAISHOUMUL_PARAMS\",msg=\"系统错误(C)", "empty game_id"},
      {{{"game_id", "g1"}}, 200, "", "return {status=20000,code=\"EC_KUAISHOUMUL_PARAMS\",msg=\"系统错误(C)", "empty game_token"},
      {{{"game_id", "g1"}, {"game_token", "t"}}, 9, "", "return {status=20000,code=\"ES_KUAISHOUMUL\",", "app not configured 1002-9"},
      {{{"game_id", "g1"}, {"game_token", "t"}}, 200, "", "return {status=20000,code=\"EC_KUAISHOUMUL_PARAMS\",msg=\"系统错误(S)", "invalid game_token"},
      {{{"game_id", "g1"}, {"game_token", "t"}}, 201, "", "return {status=20000,code=\"ES_KUAISHOUMUL\",", "bad \"app\""},
      {{{"game_id", "g1"}, {"game_token", "t"}}, 200, R"({"result":100202001})", "return {status=20000,code=\"EC_KUAISHOUMUL_PARAMS\",", "expired game_token"},
      {{{"game_id", "g1"}, {"game_token", "t"}}, 200, R"({"result":5})", "return {status=20000,code=\"ES_KUAISHOUMUL\",", "code 5"},
      {{{"game_id", "g1"}, {"game_token", "t"}}, 200, "<html>502</html>", "return {status=20000,code=\"ES_KUAISHOUMUL_PARSERSP\",", ""},
  };
  for (auto& c : cases) {
    if (!c.reply.empty()) cs_.Set("/user", testkit::ChannelReply::JSON(c.reply, 502));
    auto p = testkit::MakeParams(c.q, 1002, c.channel);
    auto [r, err] = testkit::RunVerify(v_, p);
    ASSERT_TRUE(r);
    EXPECT_THAT(r->Msg, StartsWith(c.msgPrefix));
    if (!c.err.empty()) {
      EXPECT_EQ(err.Text(), c.err);
    }
  }
  EXPECT_THAT(canary_.FindInLog(), IsEmpty());
  cs_.Set("/user", {.drop = true});
  auto p = testkit::MakeParams({{"game_id", "g1"}, {"game_token", token_}}, 1002, 200);
  auto [r, err] = testkit::RunVerify(v_, p);
  EXPECT_THAT(r->Msg, StartsWith("return {status=20000,code=\"ES_KUAISHOUMUL_SENDREQ\","));
  EXPECT_THAT(canary_.Leaks(r->Msg, err), IsEmpty());
}

}  // namespace
}  // namespace brisend::tp::kuaishoumul
