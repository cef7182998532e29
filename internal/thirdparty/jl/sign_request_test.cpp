// The jl signatures against Python's hashlib.
#include "internal/thirdparty/jl/sign_request.h"

#include <gtest/gtest.h>

namespace brisend::tp::jl {
namespace {

TEST(JlSign, ClientSignIgnoresCase) {
  const char* uid = "u+/=&\xe4\xb8\xad";
  EXPECT_TRUE(ClientSignOK("ak", "g 1", "0", uid, "abe729e583d31a3ec8cf6bb66caa7efa"));
  EXPECT_TRUE(ClientSignOK("ak", "g 1", "0", uid, "ABE729E583D31A3EC8CF6BB66CAA7EFA"));
  EXPECT_FALSE(ClientSignOK("ak", "g 1", "1", uid, "abe729e583d31a3ec8cf6bb66caa7efa"));
  EXPECT_FALSE(ClientSignOK("ak", "g 1", "0", uid, ""));
}

TEST(JlSign, RequestPairsSignWithTheKeyButDoNotCarryIt) {
  const auto p = UserInfoParams("ak", "th", "u+/=&\xe4\xb8\xad", "g 1", 1700000000123456789);
  EXPECT_EQ(p.count("appkey"), 0u);
  EXPECT_EQ(p.size(), 5u);
  EXPECT_EQ(p.at("randstr"), "1700000000123456789");
  EXPECT_EQ(p.at("sign"), "2a4feafecea1536876ae03392e73e088");
  EXPECT_EQ(SexOf(1), 0);
  EXPECT_EQ(SexOf(2), 1);
  EXPECT_EQ(SexOf(0), 1);
}

}  // namespace
}  // namespace brisend::tp::jl
