#include "internal/thirdparty/wechat/userdata.h"

#include <gtest/gtest.h>

#include "testkit/channelserver/tencent_sim.h"

namespace brisend::tp::wechat {
namespace {

TEST(UserData, StrictBase64) {
  struct Case {
    std::string in;
    bool ok;
    std::string out;
  } cases[] = {{"", true, ""},         {"YQ==", true, "a"},     {"YWI=", true, "ab"},
               {"YWJj", true, "abc"},  {"YWJ", false, ""},      {"YQ=a", false, ""},
               {"Y===", false, ""},    {"YW J", false, ""},     {"YQ==YQ==", false, ""},
               {"-_8=", false, ""}};
  for (auto& c : cases) {
    std::string out;
    EXPECT_EQ(DecodeBase64Strict(c.in, out), c.ok) << c.in;
    if (c.ok) {
      EXPECT_EQ(out, c.out) << c.in;
    }
  }
}

TEST(UserData, FirstObjectIgnoresTrailingBytes) {
  struct Case {
    std::string in, want;
  } cases[] = {
      {"{\"a\":1}\x04\x04\x04\x04", "{\"a\":1}"},
      {" {\"a\":\"}\\\"{\",\"b\":[{}]}tail", "{\"a\":\"}\\\"{\",\"b\":[{}]}"},
      {"{\"a\":", "{\"a\":"},
      {"garbage", "garbage"},
  };
  for (auto& c : cases) EXPECT_EQ(FirstJSONObject(c.in), c.want);
}

TEST(UserData, OpensWhatTheSdkSealed) {
  const std::string key = "MDEyMzQ1Njc4OWFiY2RlZg==";  // 16 bytes
  auto [data, iv] = testkit::TencentSim::Seal(R"({"openId":"o1"})", key);
  auto plain = OpenUserData(data, key, iv);
  ASSERT_TRUE(plain);
  EXPECT_EQ(plain->size() % 16, 0u);  // padding kept
  EXPECT_EQ(FirstJSONObject(*plain), R"({"openId":"o1"})");

  // A key of a wrong size is the cipher's error; malformed blocks or iv give nothing.
  EXPECT_FALSE(OpenUserData(data, "YWJj", iv));
  EXPECT_FALSE(OpenUserData(data, "not base64!", iv));
  auto shortBlocks = OpenUserData("YWJj", key, iv);
  ASSERT_TRUE(shortBlocks);
  EXPECT_EQ(*shortBlocks, "");
  auto badIV = OpenUserData(data, key, "YWJj");
  ASSERT_TRUE(badIV);
  EXPECT_EQ(*badIV, "");
}

}  // namespace
}  // namespace brisend::tp::wechat
