// Message 19 reader at the offsets of the wire layout, and its login-domain rule.
#include "api/checkversion/v2/msg.h"

#include <gtest/gtest.h>

#include <vector>

namespace brisend::checkversion::v2 {
namespace {

using Bytes = std::vector<uint8_t>;

// Bodies are built from counting bytes, where offset i holds i + 1, so a field read from the wrong
// place shows a wrong value. One test pins the offsets, the other runs body sizes and login-domain
// endings through the same decoder.
Bytes Counting(size_t n) {
  Bytes b(n);
  for (size_t i = 0; i < n; ++i) b[i] = static_cast<uint8_t>(i + 1);
  return b;
}

// Takes a string_view because a tail may contain zero bytes.
Bytes With(Bytes b, std::string_view tail) {
  b.insert(b.end(), tail.begin(), tail.end());
  return b;
}

TEST(CheckVersionV2Msg, FieldOffsets) {
  auto [m, err] = DecodeMsgCheckVersion2(Counting(60));
  ASSERT_TRUE(m) << err.Text();
  EXPECT_EQ(m->Head.Version, 0x0807060504030201u);
  // Offsets 8 to 11 hold 09 0A 0B 0C, which read little-endian give 0x0C0B0A09.
  EXPECT_EQ(m->Head.AppID, 0x0C0B0A09u);
  EXPECT_EQ(m->Head.ChannelID, 0x100F0E0Du);
  EXPECT_EQ(m->Head.ClientType, 0x1211);
  EXPECT_EQ(m->Head.DeviceCodeOffset, 18u);
  for (size_t i = 0; i < 42; ++i) EXPECT_EQ(m->DeviceCode[i], 19 + i) << i;
  EXPECT_EQ(m->Host, "");
}

// The sv suffix keeps the zero inside "abc\0xy"; as a plain C string the tail would end after
// "abc" and the case would test a missing zero.
TEST(CheckVersionV2Msg, SizesAndLoginDomain) {
  using namespace std::string_view_literals;
  struct Case {
    const char* name;
    Bytes body;
    bool accepted;
    std::string host;
  } cases[] = {
      {"17 bytes", Counting(17), false, ""},
      {"59 bytes", Counting(59), false, ""},
      {"exactly 60", Counting(60), true, ""},
      {"domain without zero", With(Counting(60), "abc"), false, ""},
      {"domain, zero, more", With(Counting(60), "abc\0xy"sv), true, "abc"},
      {"lone zero", With(Counting(60), "\0"sv), true, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto [m, err] = DecodeMsgCheckVersion2(c.body);
    EXPECT_EQ(bool(m), c.accepted);
    if (!c.accepted) {
      EXPECT_EQ(err.Text(), "bad message");
      // A refused body has no record, so the checks below must not dereference m.
      continue;
    }
    EXPECT_FALSE(err);
    EXPECT_EQ(m->Host, c.host);
  }
}

}  // namespace
}  // namespace brisend::checkversion::v2
