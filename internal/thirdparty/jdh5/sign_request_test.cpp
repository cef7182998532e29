// The jd pin-check headers against Python's hmac; the body stays valid JSON.
#include "internal/thirdparty/jdh5/sign_request.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

namespace brisend::tp::jdh5 {
namespace {

TEST(JdSign, Headers) {
  const Headers h =
      CheckPinHeaders("1.0", "v 1", "k+/=", "20260102030405", "0123456789abcdef0123456789abcdef");
  const Headers want{
      {"Content-Type", "application/json"},
      {"Accept", "application/json"},
      {"version", "1.0"},
      {"venderId", "v 1"},
      {"timestamp", "20260102030405"},
      {"uuid", "v 10123456789abcdef0123456789abcdef"},
      {"author", "c002551c8fbf18af80646510a69f698559b949e4d048cc817caf2fd72155da9e"}};
  EXPECT_EQ(h, want);
}

TEST(JdSign, BodyEscapesTheTicket) {
  for (const char* t : {"plain", "a\"b\\c", "\xe4\xb8\xad\n", "}{\"x\":1"}) {
    const auto j = nlohmann::json::parse(CheckPinBody(t));
    ASSERT_EQ(j.size(), 1u);
    EXPECT_EQ(j.at("userPin").get<std::string>(), t);
  }
}

}  // namespace
}  // namespace brisend::tp::jdh5
