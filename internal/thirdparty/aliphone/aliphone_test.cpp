#include "internal/thirdparty/aliphone/aliphone.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "testkit/channelserver/aliphone_sim.h"
#include "testkit/channelserver/canary.h"
#include "testkit/channelserver/channelserver.h"
#include "testkit/channelserver/run_verify.h"

namespace brisend::tp::aliphone {
namespace {

using ::testing::IsEmpty;
using ::testing::StartsWith;

const std::string kKeyHex = "000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f";

class AliPhoneTest : public ::testing::Test {
 protected:
  void SetUp() override {
    testkit::ChannelServer::TrustTestCA();
    secret_ = canary_.Make("akSecret");
    sim_ = std::make_unique<testkit::sim::PhoneNumberService>(cs_, "/", "ak-id", secret_);
    ASSERT_FALSE(v_.Config("aes_key_32B_hex: " + kKeyHex + "\nregion: cn-hangzhou\nid: ak-id\nsecret: " + secret_ +
                           "\nendpoint: " + cs_.HttpsURL("") + "\n"));
  }
  testkit::SecretCanary canary_;
  testkit::ChannelServer cs_;
  std::unique_ptr<testkit::sim::PhoneNumberService> sim_;
  std::string secret_;
  AliPhone v_;
};

TEST_F(AliPhoneTest, AccessTokenThenPhoneToken) {
  std::string access = canary_.Make("carrierToken");
  sim_->AddToken(access, "13800138000");
  auto first = testkit::MakeParams({{"access_token", access}});
  auto [r, err] = testkit::RunVerify(v_, first);
  ASSERT_FALSE(err) << err.Text();
  EXPECT_EQ(r->UserName, "13800138000");
  EXPECT_EQ(r->OpenID.size(), 78u);
  const std::string token = r->OpenID;
  canary_.Watch(token, "phone token");

  // A second first login seals anew: another token, the same number.
  auto [r2, e2] = testkit::RunVerify(v_, first);
  ASSERT_FALSE(e2);
  EXPECT_NE(r2->OpenID, token);

  // A later login opens the token locally (upper-case hex too); the open ID stays as sent.
  size_t calls = cs_.Count("/");
  std::string upper = token;
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  for (const std::string& t : {token, upper}) {
    auto later = testkit::MakeParams({{"openid", t}, {"access_token", access}});
    auto [r3, e3] = testkit::RunVerify(v_, later);
    ASSERT_FALSE(e3) << e3.Text();
    EXPECT_EQ(r3->UserName, "13800138000");
    EXPECT_EQ(r3->OpenID, t);
  }
  EXPECT_EQ(cs_.Count("/"), calls);
  EXPECT_EQ(*v_.OpenToken(token), "13800138000");

  // Tampered, malformed, short and foreign tokens.
  std::string flipped = token;
  flipped[30] = flipped[30] == 'a' ? 'b' : 'a';
  AliPhone other;
  ASSERT_FALSE(other.Config("aes_key_32B_hex: " + std::string(64, 'f') + "\nregion: r\nid: i\nsecret: s\n"));
  struct Case {
    std::string openid;
    std::string want;
    AliPhone* v;
  } cases[] = {{flipped, "", &v_},
               {token.substr(1), "encoding/hex: odd length hex string", &v_},
               {"zz" + token.substr(2), "encoding/hex: invalid byte", &v_},
               {token.substr(0, 22), "encrypted data is too short", &v_},
               {token, "", &other}};
  for (auto& c : cases) {
    auto p = testkit::MakeParams({{"openid", c.openid}});
    auto [rc, ec] = testkit::RunVerify(*c.v, p);
    EXPECT_FALSE(rc);
    EXPECT_TRUE(ec);
    if (!c.want.empty()) {
      EXPECT_THAT(ec.Text(), StartsWith(c.want));
    }
  }
  EXPECT_THAT(canary_.FindInLog(), IsEmpty());
}

TEST_F(AliPhoneTest, ServiceRefusals) {
  auto none = testkit::MakeParams({});
  EXPECT_EQ(testkit::RunVerify(v_, none).second.Text(), "either openid or access_token neeed to be provided");
  auto unknown = testkit::MakeParams({{"access_token", "unknown-token"}});
  EXPECT_EQ(testkit::RunVerify(v_, unknown).second.Text(),
            "isv.MOBILE_NUMBER_ILLEGAL: token invalid, request_id=req-isv.MOBILE_NUMBER_ILLEGAL");
  // A wrong secret: the service refuses the signature.
  AliPhone wrong;
  ASSERT_FALSE(wrong.Config("aes_key_32B_hex: " + kKeyHex + "\nregion: cn-hangzhou\nid: ak-id\nsecret: other\nendpoint: " +
                            cs_.HttpsURL("") + "\n"));
  EXPECT_THAT(testkit::RunVerify(wrong, unknown).second.Text(), StartsWith("SignatureDoesNotMatch: "));
  // Without a working client a first login fails without a call; a bad key fails Config.
  AliPhone unconfigured;
  EXPECT_FALSE(testkit::RunVerify(unconfigured, unknown).first);
  AliPhone badKey;
  EXPECT_TRUE(badKey.Config("aes_key_32B_hex: xyz\nregion: r\nid: i\nsecret: s\n"));
  EXPECT_TRUE(badKey.Config("region: r\n"));
  cs_.Set("/", testkit::ChannelReply::JSON("not json", 500));
  auto [r, err] = testkit::RunVerify(v_, unknown);
  EXPECT_FALSE(r);
  EXPECT_THAT(canary_.Leaks("", err), IsEmpty());
}

}  // namespace
}  // namespace brisend::tp::aliphone
