// Known answers of the shared signing patterns, computed with Python's hashlib/hmac and the
// OpenSSL command line over texts that hold the characters escaping gets wrong.
#include "internal/pkg/chansign/chansign.h"

#include "internal/pkg/chansign/test_key.h"

#include <gtest/gtest.h>

namespace brisend::chansign {
namespace {

using testkey::kPri;
using testkey::kPub;

TEST(ChanSign, EncodeKeepsValuesRawInNameOrder) {
  const std::pair<SignParams, const char*> cases[] = {
      {{}, ""},
      {{{"uid", "a b"}, {"appId", "x+/="}, {"token", "t&u"}}, "appId=x+/=&token=t&u&uid=a b"},
      {{{"b", ""}, {"a", "\xe4\xb8\xad"}}, "a=\xe4\xb8\xad&b="},
      {{{"B", "1"}, {"a", "2"}}, "B=1&a=2"},
  };
  for (const auto& [p, want] : cases) EXPECT_EQ(Encode(p), want);
}

TEST(ChanSign, DigestShapes) {
  EXPECT_EQ(
      HmacSha1Base64("access_token=a b+c/d=e&f\xe4\xb8\xad&app_id=12&ts=1700000000", "sec ret+/=&"),
      "ymj9SZ+CjTXk8/nVvFML2a2VJGE=");
  EXPECT_EQ(Md5HexHex("appId=x y+/=&\xe4\xb8\xad"),
            "3431636561613637633362323231633636623036613934663161666661376466");
}

TEST(ChanSign, LoggedParametersCarryNoValues) {
  EXPECT_EQ(MaskedForm("appId=1&playerSSign=s%2B&ts=2&cpSign=x"),
            "appId=***&playerSSign=***&ts=***&cpSign=***");
  EXPECT_EQ(MaskedForm(""), "");
  EXPECT_EQ(MaskedForm("a&&b=1"), "a=***&b=***");
  const std::map<std::string, std::string> want{{"session", "***"}, {"uid", "***"}};
  EXPECT_EQ(Masked({{"session", "s"}, {"uid", "u"}}), want);
}

TEST(ChanSign, PEMBlockWrapsTheBodyAsGiven) {
  EXPECT_EQ(PEMBlock("PUBLIC KEY", "AAAA"),
            "-----BEGIN PUBLIC KEY-----\nAAAA\n-----END PUBLIC KEY-----");
}

TEST(ChanSign, RsaSha256OverBareBodies) {
  auto sig = RsaSha256Base64("appId=1&method=a%2Bb&playerId=p%2F1%3D%26%E4%B8%AD", kPri, kPub);
  ASSERT_TRUE(sig.ok()) << sig.error().Text();
  EXPECT_EQ(*sig,
            "LKvxQo8EI2hB6ho/9UIUMNp7IQ2w466u5KZDDz7NqUZ0Oox/6OxKcxLHsbK4UvwayQ/"
            "ZnV4LQTW3Tbo7Am2HxmSCxwBVNwAnFm+"
            "6tKO5UvhdjniLLFjOkkGSnDLPmBgbW49gzCIsChvPXzMa0i7HgnrRUyF368oabqmZl12DZBA=");
}

TEST(ChanSign, RsaKeysThatDoNotParse) {
  const std::pair<const char*, const char*> cases[] = {
      {"", kPub},              // no private body at all
      {"bm90IGEga2V5", kPub},  // base64 of a text that is no key
      {kPri, "bm90IGEga2V5"},  // public key not a key
      {kPub, kPub},            // a public key where the private one belongs
  };
  for (const auto& [pri, pub] : cases) {
    auto sig = RsaSha256Base64("x", pri, pub);
    ASSERT_FALSE(sig.ok());
    EXPECT_EQ(sig.error().Text().rfind("sign err: ", 0), 0u) << sig.error().Text();
  }
}

}  // namespace
}  // namespace brisend::chansign
