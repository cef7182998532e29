// Message 0 reader and reply 1 writer at the offsets of the wire layout.
#include "api/checkversion/v1/msg.h"

#include <gtest/gtest.h>

namespace brisend::checkversion::v1 {
namespace {

using Bytes = std::vector<uint8_t>;

// Bytes 0..n-1 hold 1, 2, 3, ... so every field shows where it was read.
Bytes Counting(size_t n) {
  Bytes b(n);
  for (size_t i = 0; i < n; ++i) b[i] = static_cast<uint8_t>(i + 1);
  return b;
}

TEST(CheckVersionV1Msg, BodySizes) {
  struct Case {
    size_t size;
    bool accepted;
    bool deviceCode;  // the 42 bytes at offset 10 are taken
  } cases[] = {{0, false, false}, {9, false, false}, {10, true, false},
               {51, true, false}, {52, true, true},  {80, true, true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.size);
    auto [m, err] = DecodeMsgCheckVersionV1(Counting(c.size));
    if (!c.accepted) {
      EXPECT_FALSE(m);
      EXPECT_EQ(err.Text(), "message too short");
      continue;
    }
    ASSERT_TRUE(m);
    EXPECT_FALSE(err);
    EXPECT_EQ(m->Version, 0x0807060504030201u);
    EXPECT_EQ(m->ClientType, 0x0A09);
    std::array<uint8_t, 42> want{};
    if (c.deviceCode)
      for (size_t i = 0; i < 42; ++i) want[i] = static_cast<uint8_t>(11 + i);
    EXPECT_EQ(m->DeviceCode, want);
  }
}

TEST(CheckVersionV1Msg, ReplyGoldenBytes) {
  std::array<uint8_t, 16> guid{};
  for (size_t i = 0; i < 16; ++i) guid[i] = static_cast<uint8_t>(0xC0 + i);
  Bytes ok = {0};
  ok.insert(ok.end(), guid.begin(), guid.end());
  EXPECT_EQ(EncodeMsgCheckVersionReply(0, guid), ok);
  Bytes refused(17, 0);
  refused[0] = 2;
  EXPECT_EQ(EncodeMsgCheckVersionReply(2, {}), refused);
}

}  // namespace
}  // namespace brisend::checkversion::v1
