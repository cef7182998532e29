// The user server's login reply reader: sizes and results.
#include "api/username/reply.h"

#include <gtest/gtest.h>

namespace brisend::username {
namespace {

// Builds a body of exactly the given size and writes each field as far as it fits, so short cases
// are truncated replies.
std::vector<uint8_t> Reply(size_t size, uint8_t result) {
  std::vector<uint8_t> b(size, 0);
  b[0] = 'u';
  if (size > 72) b[72] = result;
  auto put = [&](size_t at, uint32_t v) {
    for (int i = 0; i < 4 && at + i < size; ++i) b[at + i] = (v >> (8 * i)) & 0xFF;
  };
  // Two different IDs show which offset was read: 1001 for a success, 1234 for a locked account.
  put(73, 1001);
  put(77, 1234);
  // Each GUID byte holds its own offset, so the first must read 81 and the last 96.
  for (size_t i = 81; i < size && i < 97; ++i) b[i] = static_cast<uint8_t>(i);
  return b;
}

// Sizes come in pairs around each bound: 72 and 73, 80 and 81, 96 and 97. Code 4 with 81 bytes
// shows that another refusal ignores the ID at 77.
TEST(LoginReply, Table) {
  struct Case {
    size_t size;
    uint8_t result;
    bool reply;
    const char* err;
    uint32_t userID;
  } cases[] = {
      {72, 0, false, "bad message", 0},   {73, 3, true, "code: 3", 0},
      {81, 5, true, "code: 5", 1234},     {80, 5, true, "code: 5", 0},
      {81, 4, true, "code: 4", 0},        {96, 0, false, "illegel reply", 0},
      {97, 0, true, "", 1001},            {120, 0, true, "", 1001},
  };
  for (const auto& c : cases) {
    auto [r, err] = DecodeMsgRouteLoginByUsernameReply(Reply(c.size, c.result));
    EXPECT_EQ(r.has_value(), c.reply) << c.size;
    EXPECT_EQ(err.Text(), c.err) << c.size;
    if (r) {
      EXPECT_EQ(r->UserID, c.userID) << c.size;
      EXPECT_EQ(r->UserName[0], 'u');
      EXPECT_EQ(r->Result, c.result);
    }
    if (r && c.result == 0) {
      EXPECT_EQ(r->HallID, 1234u);
      EXPECT_EQ(r->GUID.bytes[0], 81);
      EXPECT_EQ(r->GUID.bytes[15], 96);
    }
  }
}

}  // namespace
}  // namespace brisend::username
