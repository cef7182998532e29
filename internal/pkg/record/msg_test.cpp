// User-event record: key order, omitted zero values, escaping, share times.
#include "internal/pkg/record/msg.h"

#include <gtest/gtest.h>

#include <cstdlib>

namespace brisend::record {
namespace {

class RecordTime : public ::testing::Test {
 protected:
  void SetUp() override {
    setenv("TZ", "Asia/Shanghai", 1);
    tzset();
  }
  void TearDown() override {
    unsetenv("TZ");
    tzset();
  }
};

TEST(RecordMsg, GuestLoginKeysInOrder) {
  Msg m;
  m.UserID = 1001;
  m.AppID = 3;
  m.ChannelID = 4;
  m.LastLoginTime = m.RegTime = m.ActionTime = "2024-03-05 14:07:09";
  m.DeviceCode = "abc";
  m.HallID = 12;
  m.HallIP = "10.0.0.5";
  m.HallPort = 8001;
  m.Version = 7;
  m.Event = kEventDefence;
  EXPECT_EQ(
      Encode(m),
      R"({"userid":1001,"appid":3,"channelid":4,"lastlogintime":"2024-03-05 14:07:09",)"
      R"("regtime":"2024-03-05 14:07:09","devicecode":"abc","actiontime":"2024-03-05 14:07:09",)"
      R"("hallid":12,"hallip":"10.0.0.5","hallport":8001,"version":7,"event":32})");
  m.IsMinGameLogin = true;
  EXPECT_NE(Encode(m).find(R"("hallport":8001,"ismingamelogin":true,"version":7)"),
            std::string::npos);
}

TEST(RecordMsg, EventAlwaysWrittenAndZeroesLeftOut) {
  Msg m;
  EXPECT_EQ(Encode(m), R"({"event":0})");
}

TEST(RecordMsg, TextEscaping) {
  struct Case {
    std::string in, out;
  } cases[] = {
      {"a\"b\\c", R"("a\"b\\c")"},
      {"<x>&", R"("\u003cx\u003e\u0026")"},
      {std::string("\x01\n\t", 3), R"("\u0001\n\t")"},
      {"\xE5\xA5\xBD", "\"\xE5\xA5\xBD\""},
      {"\xFF"
       "a",
       R"("\ufffda")"},
      {"\xE2\x80\xA8", R"("\u2028")"},
      {"\xED\xA0\x80", R"("\ufffd\ufffd\ufffd")"},
  };
  for (const auto& c : cases) {
    std::string out;
    AppendJSONString(out, c.in);
    EXPECT_EQ(out, c.out) << c.in;
  }
}

TEST_F(RecordTime, ShareTimeForms) {
  struct Case {
    const char* in;
    const char* out;
  } cases[] = {
      {"", ""},
      {"1999", "1970-01-01 08:00:01"},  // milliseconds, dropped below the second
      {"2024-01-02%2003%3A04%3A05", "2024-01-02 03:04:05"},
      {"2024-01-02+03:04:05", "0001-01-01 00:00:00"},
      {"yesterday", "0001-01-01 00:00:00"},
      {"0", "0001-01-01 00:00:00"},
      {"-5", "0001-01-01 00:00:00"},
      {"2024-01-02%2", "0001-01-01 00:00:00"},
      {"2024-02-30 00:00:00", "0001-01-01 00:00:00"},
      {"9223372036854775807", "292278994-08-17 15:12:55"},  // past the C library's years
      {"9223372036854775808", "0001-01-01 00:00:00"},       // not a 64-bit number
  };
  for (const auto& c : cases) EXPECT_EQ(ShareTime(c.in), c.out) << c.in;
}

}  // namespace
}  // namespace brisend::record
