#include "internal/thirdparty/samsang/samsang.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <openssl/evp.h>

#include "testkit/channelserver/canary.h"
#include "testkit/channelserver/channelserver.h"
#include "testkit/channelserver/rsa_key.h"
#include "testkit/channelserver/run_verify.h"
#include "testkit/channelserver/samsang_sim.h"

namespace brisend::tp {
namespace {

using ::testing::IsEmpty;
using ::testing::StartsWith;

const char kCodeMsg[] = "return {status=120,msg=\"系统错误，请稍后重试120(CODE:%s)\"}";

std::string CodeMsg(const std::string& code) {
  std::string s = kCodeMsg;
  return s.replace(s.find("%s"), 2, code);
}

TEST(Samsang, OlderProtocolTakesTheIdsAsPresented) {
  samsang::Samsang v;  // no settings needed
  for (std::string flag : {"", "true", "01", "0"}) {
    auto p = testkit::MakeParams(
        {{"is_newsx", flag}, {"iapppayUserid", "u77"}, {"samGlobalID", "g1"}, {"tokenMsg", "m"}});
    auto [r, err] = testkit::RunVerify(v, p);
    ASSERT_FALSE(err) << flag << ": " << err.Text();
    EXPECT_EQ(r->UserName, "samsungu77");
    EXPECT_EQ(r->OpenID, "u77");
    EXPECT_EQ(r->NickName, "g1");
    EXPECT_EQ(r->Sex, 0);
  }
  struct Case {
    std::map<std::string, std::string> q;
    std::string want;
  } cases[] = {
      {{{"samGlobalID", "g"}, {"tokenMsg", "m"}}, "param(iapppayUserid) is required"},
      {{{"iapppayUserid", "u"}, {"tokenMsg", "m"}}, "param(samGlobalID) is required"},
      {{{"iapppayUserid", "u"}, {"samGlobalID", "g"}}, "param(tokenMsg) is required"},
  };
  for (auto& c : cases) {
    auto p = testkit::MakeParams(c.q);
    auto [r, err] = testkit::RunVerify(v, p);
    EXPECT_FALSE(r);
    EXPECT_EQ(err.Text(), c.want);
  }
}

class SamsangTokenTest : public ::testing::Test {
 protected:
  void SetUp() override {
    testkit::ChannelServer::TrustTestCA();
    key_ = std::make_shared<testkit::sim::RsaKey>();
    priv_ = key_->PKCS1Body();
    canary_.Watch(priv_, "pri_key");
    sim_.AddApp(7, "sam-app-1", key_);
    sim_.AddApp(8, "sam-app-2",
                std::make_shared<testkit::sim::RsaKey>());  // not the configured pair
    token_ = canary_.Make("samtoken") + " &x=1";
    sim_.AddToken(token_, 123456789012, "Nick");
  }
  std::string App(uint32_t id, const std::string& appID, const std::string& pri,
                  const std::string& pub) {
    return "  " + std::to_string(id) + ":\n    app_id: " + appID + "\n    pri_key: \"" + pri +
           "\"\n    pub_key: \"" + pub + "\"\n";
  }
  std::string Section() {
    const std::string pub = key_->PublicBody();
    testkit::sim::RsaKey other;
    return "token_info_url: " + cs_.HttpsURL("/samsang/token?appId=%d&token=%s&sign=%s") +
           "\napps:\n" + App(7, "sam-app-1", priv_, pub) + App(8, "sam-app-2", priv_, pub) +
           App(10, "a", "bm90IGEga2V5", pub) + App(11, "a", other.PKCS8Body(), pub) +
           App(12, "a", priv_, "bm90IGEga2V5") + App(13, "a", priv_, "") + "  14:\n";
  }
  thirdparty::VerifyOutcome Login(const std::string& token, uint32_t app) {
    auto p = testkit::MakeParams({{"is_newsx", "1"}, {"token", token}}, app);
    return testkit::RunVerify(v_, p);
  }

  testkit::SecretCanary canary_;
  testkit::ChannelServer cs_;
  testkit::sim::SamsangService sim_{cs_, "/samsang/token"};
  std::shared_ptr<testkit::sim::RsaKey> key_;
  std::string priv_, token_;
  samsang::Samsang v_;
};

TEST_F(SamsangTokenTest, SignedTokenNamesTheUser) {
  ASSERT_FALSE(v_.Config(Section()));
  EXPECT_EQ(v_.Apps.count(14), 0u);  // written without a value: absent
  auto [r, err] = Login(token_, 7);
  ASSERT_FALSE(err) << err.Text();
  EXPECT_EQ(r->UserName, "samsung123456789012");
  EXPECT_EQ(r->OpenID, "123456789012");
  EXPECT_EQ(r->NickName, "Nick");
  EXPECT_EQ(r->Sex, 1);
  // The session's application id goes into the address; the channel's id is signed.
  auto req = cs_.Requests("/samsang/token").back();
  EXPECT_EQ(req.Query("appId"), "7");
  EXPECT_EQ(req.Query("token"), token_);
  EXPECT_THAT(canary_.Leaks("", err), IsEmpty());
}

TEST_F(SamsangTokenTest, Refusals) {
  ASSERT_FALSE(v_.Config(Section()));
  struct Case {
    std::string name, token;
    uint32_t app;
    std::string want, msg;
  } cases[] = {
      {"no token", "", 7, "param(token) is required", ""},
      {"no app", token_, 9, "get samsang appinfo failed, appid: 9", ""},
      {"empty app entry", token_, 14, "get samsang appinfo failed, appid: 14", ""},
      {"private key garbage", token_, 10, "x509: failed to parse PKCS#1 private key", ""},
      {"private key in PKCS#8", token_, 11, "x509: failed to parse PKCS#1 private key", ""},
      {"public key garbage", token_, 12, "x509: failed to parse public key", ""},
      {"public key empty", token_, 13, "public key error", ""},
      {"signed with another key", token_, 8, "sign error", CodeMsg("1002")},
      {"unknown token", "other-token", 7, "token invalid", CodeMsg("1003")},
  };
  for (auto& c : cases) {
    auto [r, err] = Login(c.token, c.app);
    EXPECT_EQ(err.Text(), c.want) << c.name;
    EXPECT_EQ(r ? r->Msg : "", c.msg) << c.name;
    EXPECT_THAT(canary_.Leaks(r ? r->Msg : "", err), IsEmpty()) << c.name;
  }

  struct Body {
    std::string name, body, want;
  } bodies[] = {
      {"code as a number", R"({"code":0,"data":"{\"uid\":1}"})",
       "unmarshal SamSungVerifyLoginStateResult error: "},
      {"not JSON", "<html>", "unmarshal SamSungVerifyLoginStateResult error: "},
      {"uid as text", R"({"code":"0","data":"{\"uid\":\"1\"}"})",
       "unmarshal SamSungVerifyLoginStateResultData error: "},
      {"data not JSON", R"({"code":"0","data":"x"})",
       "unmarshal SamSungVerifyLoginStateResultData error: "},
      {"no uid", R"({"code":"0","data":"{\"nickname\":\"n\"}"})",
       "unmarshal SamSungVerifyLoginStateResultData error: no uid"},
  };
  for (auto& b : bodies) {
    cs_.Set("/samsang/token", testkit::ChannelReply::JSON(b.body));
    auto [r, err] = Login(token_, 7);
    EXPECT_FALSE(r) << b.name;
    EXPECT_THAT(err.Text(), StartsWith(b.want)) << b.name;
  }
  cs_.Set("/samsang/token", {.status = 503});
  auto [r, err] = Login(token_, 7);
  EXPECT_EQ(err.Text(), "get failed, url: https://127.0.0.1:" + std::to_string(cs_.HttpsPort()) +
                            "/samsang/token, error: 503 Service Unavailable");
  EXPECT_THAT(canary_.Leaks("", err), IsEmpty());
  EXPECT_THAT(canary_.FindInLog(), IsEmpty());
}

// A known answer: the signature is the deterministic RSA-MD5 one the channel checks.
TEST_F(SamsangTokenTest, SignatureIsRsaMd5OverAppIdAndToken) {
  samsang::EntityAppSamsung app{"sam-app-1", priv_, key_->PublicBody(), true};
  auto sig = samsang::samsangSign("t+k", app);
  ASSERT_TRUE(sig) << sig.error().Text();
  auto want = key_->Sign("appid=sam-app-1&token=t+k", "MD5");
  std::string b64(4 * ((want.size() + 2) / 3) + 1, '\0');
  b64.resize(static_cast<size_t>(EVP_EncodeBlock(reinterpret_cast<unsigned char*>(b64.data()),
                                                 want.data(), static_cast<int>(want.size()))));
  EXPECT_EQ(*sig, b64);
}

}  // namespace
}  // namespace brisend::tp
