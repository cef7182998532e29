// The chigua signature against Python's hashlib: 64 hex digits, the hex of the MD5 text.
#include "internal/thirdparty/chigua/sign_request.h"

#include <gtest/gtest.h>

namespace brisend::tp::chigua {
namespace {

TEST(ChiguaSign, HexOfHexOverRawPairs) {
  const auto p = VerifyParams("a1", "k e+y", "u 1+/=&\xe4\xb8\xad", "t+k", 1700000000123);
  EXPECT_EQ(p.size(), 6u);
  EXPECT_EQ(p.at("version"), "v1.0.1");
  EXPECT_EQ(p.at("timeStamp"), "1700000000123");
  EXPECT_EQ(p.at("sign"), "3364616663313461356630373931343262623131373533666430363330626532");
  // Empty values are signed and sent as they are.
  const auto empty = VerifyParams("a1", "k", "", "", 1);
  EXPECT_EQ(empty.at("uid"), "");
  EXPECT_EQ(empty.at("sign").size(), 64u);
}

}  // namespace
}  // namespace brisend::tp::chigua
