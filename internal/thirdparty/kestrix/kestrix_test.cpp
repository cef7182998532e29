// The kestrix verifier against records sealed by the independent test sealer: refusal
// texts per step, one text for every record that does not open, the key cache, the section.
#include "internal/thirdparty/kestrix/kestrix.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <map>

#include "internal/env/redis/client.h"
#include "testkit/channelserver/await.h"
#include "testkit/channelserver/canary.h"
#include "testkit/channelserver/kestrix_sim.h"

namespace brisend::tp::kestrix {
namespace {

constexpr const char* kIllegal =
    "return {status=20000,code=\"EC_KESTRIX_PARAMS\",msg=\"系统错误(C), "
    "请稍后重试.\",detail=\"illegal openid\"}";

struct KestrixVerifier : testing::Test {
  testkit::SecretCanary canary;
  std::string key16 = canary.Make("k16").substr(0, 16);
  std::string key32 =
      canary.Make("k32x") + canary.Make("pad").substr(0, 32 - canary.Make("k32x").size());
  std::map<std::string, env::AppInfo> records;
  int lookups = 0;
  std::shared_ptr<Kestrix> v = std::make_shared<Kestrix>(
      [this](std::string key) -> boost::asio::awaitable<utils::Result<env::AppInfo>> {
        ++lookups;
        auto it = records.find(key);
        if (it == records.end()) co_return utils::Result<env::AppInfo>(env::redis::ErrNil());
        co_return it->second;
      });

  void SetUp() override {
    ASSERT_EQ(key16.size(), 16u);
    canary.Watch(key16, "app key");
    records["app.7_8"].AppKey = key16;
  }

  thirdparty::VerifyOutcome Login(std::string sealed, uint32_t app = 7, uint32_t chan = 8,
                                  std::vector<std::pair<std::string, std::string>> extra = {}) {
    thirdparty::Params p;
    p.NodeContext = std::make_shared<server::NodeContext>();
    p.NodeContext->AppID = app;
    p.NodeContext->ChannelID = chan;
    if (!sealed.empty()) p.Set("openid", sealed);
    for (auto& [k, val] : extra) p.Set(k, val);
    return testkit::Await(v->Verify(p));
  }

  std::string Seal(std::string_view key, std::string openid, std::string appid = "7") {
    testkit::sim::KestrixRecord r;
    r.traceid = "t-1";
    r.appid = std::move(appid);
    r.channelid = "8";
    r.method = "login";
    r.openid = std::move(openid);
    r.tokenid = "tok";
    r.ts = 1700000000000;
    return testkit::sim::KestrixSeal(key, r);
  }

  void ExpectNoLeak(const thirdparty::VerifyOutcome& out) {
    EXPECT_THAT(canary.Leaks(out.first ? out.first->Msg : "", out.second), testing::IsEmpty());
  }
};

TEST_F(KestrixVerifier, AcceptsARecordSealedWithTheApplicationKey) {
  std::string sealed = Seal(key16, "player-1");
  auto out = Login(sealed, 7, 8, {{"avatarurl", "https://a/1.png"}, {"nickname", "Nick"}});
  ASSERT_FALSE(out.second) << out.second.Text();
  ASSERT_TRUE(out.first);
  EXPECT_EQ(out.first->UserName, "player-1");
  EXPECT_EQ(out.first->OpenID, sealed);
  EXPECT_EQ(out.first->AvatarURL, "https://a/1.png");
  EXPECT_EQ(out.first->NickName, "Nick");
  EXPECT_EQ(out.first->UserFrom, 0);
  EXPECT_EQ(out.first->Sex, 0);
  EXPECT_TRUE(out.first->Msg.empty());
  // The same player again, under another sealing: same account, the new text as open ID;
  // the key comes from the cache.
  std::string again = Seal(key16, "player-1", "another-app");
  auto out2 = Login(again);
  ASSERT_TRUE(out2.first);
  EXPECT_EQ(out2.first->UserName, "player-1");
  EXPECT_EQ(out2.first->OpenID, again);
  EXPECT_EQ(lookups, 1);
  EXPECT_EQ(v->CachedKeys(), 1u);
  ExpectNoLeak(out);
}

TEST_F(KestrixVerifier, RefusalTextsOfTheKeySteps) {
  records["app.7_9"].AppKey = "";
  records["app.7_10"].AppKey = "0123456789";  // 10 bytes
  struct Case {
    std::string sealed;
    uint32_t chan;
    std::string msg;
    std::string err;
  };
  const std::string s = Seal(key16, "p");
  const Case cases[] = {
      {"", 8,
       "return {status=20000,code=\"EC_KESTRIX_PARAMS\",msg=\"系统错误(C), "
       "请稍后重试.\",detail=\"empty openid\"}",
       "empty openid"},
      {s, 99,
       "return {status=20000,code=\"EC_KESTRIX_PARAMS(APP)\",msg=\"系统错误(C), "
       "请稍后重试.\",detail=\"redis: nil\"}",
       "redis: nil"},
      {s, 9,
       "return {status=20000,code=\"EC_KESTRIX_APPKEY(EMPTY)\",msg=\"系统错误(C), "
       "请稍后重试.\",detail=\"app key of app.7_9 is empty\"}",
       "app key of app.7_9 is empty"},
      {s, 10,
       "return {status=20000,code=\"EC_KESTRIX_PARAMS(KEY)\",msg=\"系统错误(C), "
       "请稍后重试.\",detail=\"invalid key size 10\"}",
       "invalid key size 10"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.err);
    auto out = Login(c.sealed, 7, c.chan);
    ASSERT_TRUE(out.first);
    EXPECT_EQ(out.first->Msg, c.msg);
    EXPECT_EQ(out.second.Text(), c.err);
    EXPECT_TRUE(out.first->UserName.empty());
    ExpectNoLeak(out);
  }
  // A refused key is not cached: the next login reads the record again.
  int before = lookups;
  (void)Login(s, 7, 10);
  EXPECT_EQ(lookups, before + 1);
  EXPECT_EQ(v->CachedKeys(), 0u);
}

TEST_F(KestrixVerifier, EveryRecordThatDoesNotOpenGetsTheSameText) {
  std::string wrongKey(16, 'w');
  std::string good = Seal(key16, "p");
  std::string raw20 = testkit::sim::Base64Encode(std::string(20, 'x'));
  struct Case {
    const char* name;
    std::string sealed;
  };
  const Case cases[] = {
      {"sealed with another key", Seal(wrongKey, "p")},
      {"truncated to a block", good.substr(0, 24)},
      {"truncated mid-block", good.substr(0, good.size() - 4)},
      {"20 bytes", raw20},
      {"not base64", "!!!not base64!!!"},
      {"not JSON", testkit::sim::KestrixSeal(key16, "plain text, not a record")},
      {"JSON but not the record", testkit::sim::KestrixSeal(key16, R"({"openid":5})")},
      {"array", testkit::sim::KestrixSeal(key16, "[1,2]")},
      {"no padding", testkit::sim::KestrixSeal(key16, std::string(16, 'A'), false)},
      {"padding byte too large",
       testkit::sim::KestrixSeal(key16, std::string(15, 'A') + "\x7f", false)},
      // A record without an open ID would put such players into one shared account.
      {"no open id", Seal(key16, "")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto out = Login(c.sealed);
    ASSERT_TRUE(out.first);
    EXPECT_EQ(out.first->Msg, kIllegal);
    EXPECT_THAT(out.second.Text(), testing::StartsWith("illegal openid: "));
    ExpectNoLeak(out);
  }
  // A 32-byte key (AES-256) opens its own records.
  records["app.7_11"].AppKey = key32;
  auto ok = Login(Seal(key32, "p32"), 7, 11);
  ASSERT_TRUE(ok.first);
  EXPECT_EQ(ok.first->UserName, "p32");
}

TEST_F(KestrixVerifier, SectionRegistersKeysAndEmptiesTheCache) {
  ASSERT_TRUE(Login(Seal(key16, "p")).first);
  EXPECT_EQ(v->CachedKeys(), 1u);
  EXPECT_FALSE(v->Config("1001:\n  \"2\": 0123456789abcdef\n"));
  EXPECT_EQ(v->CachedKeys(), 0u);
  EXPECT_NE(kestrixsdk::LookupAESKey("1001", "2"), nullptr);
  utils::Error e = v->Config("1001:\n  \"3\": " + std::string("short-key") + "\n");
  ASSERT_TRUE(e);
  EXPECT_EQ(e.Text().find("short-key"), std::string::npos) << e.Text();
  EXPECT_TRUE(v->Config("[1, 2]\n"));
  // Logins still work from the application records.
  EXPECT_TRUE(Login(Seal(key16, "p")).first->Msg.empty());
  EXPECT_FALSE(v->Config(""));
}

}  // namespace
}  // namespace brisend::tp::kestrix
