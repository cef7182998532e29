#include "internal/thirdparty/ximi/ximi.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "testkit/channelserver/canary.h"
#include "testkit/channelserver/channelserver.h"
#include "testkit/channelserver/rsa_key.h"
#include "testkit/channelserver/run_verify.h"
#include "testkit/channelserver/ximi_sim.h"

namespace brisend::tp {
namespace {

using ::testing::IsEmpty;
using ::testing::StartsWith;
using Bytes = std::vector<uint8_t>;

TEST(Ximi, SignHexStopsAtTheFirstPairThatIsNotHex) {
  EXPECT_EQ(ximi::DecodeSignHex("00fFa1"), (Bytes{0x00, 0xFF, 0xA1}));
  EXPECT_EQ(ximi::DecodeSignHex("0a1"), (Bytes{0x0A}));
  EXPECT_EQ(ximi::DecodeSignHex("0a1x2b"), (Bytes{0x0A}));
  EXPECT_EQ(ximi::DecodeSignHex("zz0a"), Bytes{});
}

class XimiTest : public ::testing::Test {
 protected:
  void SetUp() override {
    testkit::ChannelServer::TrustTestCA();
    token_ = canary_.Make("ximitoken");
    sign_ = sim_.IssueSign(5, 1001, token_);
    canary_.Watch(sign_, "sign");
    sim_.SetUser(
        1001,
        {{"Retcode", 0}, {"Uid", 1001}, {"NickName", ""}, {"IconUrl", "http://i"}, {"Gender", 0}});
    ASSERT_FALSE(v_.Config(Section(key_->PublicBody())));
  }
  std::string Section(const std::string& pub) {
    return "get_userinfo_url: " + cs_.HttpsURL("/ximi/old?data=%s") +
           "\nget_userinfo_url_new: " + cs_.HttpsURL("/ximi/new?uid=%d&chanelid=%d&sign=%s") +
           "\npub_key: \"" + pub + "\"\n";
  }
  thirdparty::VerifyOutcome Login(std::map<std::string, std::string> q) {
    auto p = testkit::MakeParams(q);
    return testkit::RunVerify(v_, p);
  }
  // One block of the key's size: 00 | type | padding | 00 | data.
  Bytes Block(uint8_t type, uint8_t pad, const std::string& data) {
    Bytes b(key_->Size(), pad);
    b[0] = 0;
    b[1] = type;
    b[b.size() - data.size() - 1] = 0;
    std::copy(data.begin(), data.end(), b.end() - static_cast<std::ptrdiff_t>(data.size()));
    return b;
  }

  testkit::SecretCanary canary_;
  testkit::ChannelServer cs_;
  std::shared_ptr<testkit::sim::RsaKey> key_ = std::make_shared<testkit::sim::RsaKey>();
  testkit::sim::XimiService sim_{cs_, "/ximi/old", "/ximi/new", key_};
  std::string token_, sign_;
  ximi::Ximi v_;
};

TEST_F(XimiTest, CurrentProtocolUsesTheOpenedRecord) {
  auto [r, err] = Login({{"sign", sign_}, {"isnew", "1"}, {"uid", "77"}});
  ASSERT_FALSE(err) << err.Text();
  EXPECT_EQ(r->UserName, "ximi1001");
  EXPECT_EQ(r->NickName, "ximi1001");
  EXPECT_EQ(r->OpenID, "1001");
  EXPECT_EQ(r->Sex, 0);
  auto req = cs_.Requests("/ximi/new").back();
  EXPECT_EQ(req.Query("uid"), "1001");
  EXPECT_EQ(req.Query("chanelid"), "5");

  // The account follows the answer, not the record.
  std::string other = sim_.IssueSign(6, 1002, "t2");
  sim_.SetUser(1002, {{"Retcode", 0}, {"Uid", 2002}, {"NickName", "N"}, {"Gender", 1}});
  auto [r2, e2] = Login({{"sign", other}, {"isnew", "1"}});
  ASSERT_FALSE(e2) << e2.Text();
  EXPECT_EQ(r2->UserName, "ximi2002");
  EXPECT_EQ(r2->NickName, "N");
  EXPECT_EQ(r2->Sex, 1);
  EXPECT_THAT(canary_.Leaks("", err), IsEmpty());
}

TEST_F(XimiTest, OlderProtocolSendsTheClientsUidAndToken) {
  for (std::string flag : {"", "0", "2", "yes"}) {
    auto [r, err] =
        Login({{"sign", sign_}, {"isnew", flag}, {"uid", "1001"}, {"usertoken", token_}});
    ASSERT_FALSE(err) << flag << ": " << err.Text();
    EXPECT_EQ(r->UserName, "ximi1001");
  }
  EXPECT_EQ(cs_.Requests("/ximi/old").back().Query("data"),
            "{\"Chanelid\":5,\"Uid\":1001,\"Token\":\"" + token_ + "\"}");

  auto [r, err] = Login({{"sign", sign_}, {"uid", "abc"}, {"usertoken", token_ + "\"&x=1"}});
  EXPECT_EQ(r->Msg, "return {status=120,msg=\"系统错误，请稍后重试120(CODE:3)\"}");
  EXPECT_EQ(err.Text(), "ximi verify failed, code: 3");
  // The token travels as one escaped value.
  auto req = cs_.Requests("/ximi/old").back();
  EXPECT_FALSE(req.HasQuery("x"));
  EXPECT_EQ(req.Query("data"), "{\"Chanelid\":5,\"Uid\":0,\"Token\":\"" + token_ + "\\\"&x=1\"}");
  EXPECT_THAT(canary_.Leaks(r->Msg, err), IsEmpty());
}

TEST_F(XimiTest, Refusals) {
  const std::string record = R"({"Chanelid":5,"Uid":1001,"Token":"t"})";
  const std::string unissued =
      testkit::sim::Hex(key_->PrivateEncrypt(R"({"Chanelid":9,"Uid":1001,"Token":"t"})"));
  testkit::sim::RsaKey other;
  struct Case {
    std::string name;
    std::map<std::string, std::string> q;
    std::string want;
  } cases[] = {
      {"no sign", {{"isnew", "1"}}, "param(sign) is required"},
      {"sign not hex",
       {{"sign", "zz" + sign_}},
       "unmarshal XimiGetThirdUserInfoParm failed, error: "},
      {"sign truncated",
       {{"sign", sign_.substr(0, sign_.size() - 2)}},
       "decrypt err: data length error"},
      {"sign of another key",
       {{"sign", testkit::sim::Hex(other.PrivateEncrypt(record))}},
       "decrypt err: "},
      {"block type 0",
       {{"sign", testkit::sim::Hex(key_->Raw(Block(0, 0xFF, record)))}},
       "decrypt err: data is not encrypted by the private key"},
      {"padding not FF",
       {{"sign", testkit::sim::Hex(key_->Raw(Block(1, 0xAB, record)))}},
       "decrypt err: data broken, bad padding"},
      {"signature over other bytes",
       {{"sign", testkit::sim::Hex(key_->PrivateEncrypt("hello"))}},
       "unmarshal XimiGetThirdUserInfoParm failed, error: "},
      {"sign the channel did not issue", {{"sign", unissued}, {"isnew", "1"}}, "sign error"},
  };
  for (auto& c : cases) {
    auto [r, err] = Login(c.q);
    EXPECT_FALSE(r) << c.name;
    EXPECT_THAT(err.Text(), StartsWith(c.want)) << c.name;
  }

  struct Body {
    std::string name, path, body, want;
    bool isNew;
  } bodies[] = {
      {"malformed key escape", "/ximi/new", "%zz=1&status=ok", "parse query error: ", true},
      {"response not JSON", "/ximi/new", "status=ok&response=x",
       "unmarshal XimiGetThirdUserInfoResult error: ", true},
      {"status without result", "/ximi/new", "status=no", "", true},
      {"Uid as text", "/ximi/old", R"({"Retcode":0,"Uid":"1"})",
       "unmarshal XimiGetThirdUserInfoResult error: ", false},
      {"no Uid", "/ximi/old", R"({"Retcode":0,"NickName":"n"})",
       "ximi verify failed: the answer names no user", false},
  };
  for (auto& b : bodies) {
    testkit::ChannelReply reply;
    reply.body = b.body;
    cs_.Set(b.path, reply);
    std::map<std::string, std::string> q{{"sign", sign_}, {"uid", "1001"}, {"usertoken", token_}};
    if (b.isNew) q["isnew"] = "1";
    auto [r, err] = Login(q);
    EXPECT_FALSE(r) << b.name;
    EXPECT_TRUE(err) << b.name;
    EXPECT_THAT(err.Text(), StartsWith(b.want)) << b.name;
  }
  cs_.Set("/ximi/old", {.status = 503});
  auto [r, err] = Login({{"sign", sign_}, {"usertoken", token_}});
  EXPECT_EQ(err.Text(), "get failed, url: https://127.0.0.1:" + std::to_string(cs_.HttpsPort()) +
                            "/ximi/old, error: 503 Service Unavailable");
  EXPECT_THAT(canary_.Leaks("", err), IsEmpty());

  for (const std::string& pub : {std::string(), key_->PKCS1Body()}) {
    ximi::Ximi bad;
    ASSERT_FALSE(bad.Config(Section(pub)));
    auto p = testkit::MakeParams({{"sign", sign_}});
    EXPECT_EQ(testkit::RunVerify(bad, p).second.Text(),
              "decrypt err: Please set the public key in advance");
  }
  EXPECT_THAT(canary_.FindInLog(), IsEmpty());
}

}  // namespace
}  // namespace brisend::tp
