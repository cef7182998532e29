// The registration codec and the nickname rules.
#include "api/other/register_msg.h"

#include <gtest/gtest.h>

#include "api/other/sms.h"

namespace brisend::other {
namespace {

using Bytes = std::vector<std::uint8_t>;

void LE(Bytes& b, std::uint64_t v, int width) {
  for (int i = 0; i < width; ++i) b.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
}
void Fixed(Bytes& b, std::string_view s, std::size_t width) {
  for (std::size_t i = 0; i < width; ++i) b.push_back(i < s.size() ? static_cast<std::uint8_t>(s[i]) : 0);
}

TEST(RegisterMsg, RequestGoldenBytes) {
  MsgRouteRegisterThirdparty r;
  r.Version = 0x0102030405060708;
  r.SpreadID = 0;
  r.AppID = 1002;
  r.ChannelID = 200;
  r.ClientType = 0x4024;
  r.UserFrom = 0x0123;
  r.InitPropTypeCount = 9;  // replaced by the gift count
  r.Nickname = NicknameField("Ab");
  std::copy_n("wx0123", 6, r.Name.begin());
  r.Password[0] = 0xEE;
  r.Password[15] = 0xFF;
  std::copy_n("dev-1", 5, r.DevCode.begin());
  std::copy_n("10.1.2.3", 8, r.IP.begin());
  r.Sex = 1;
  RegisterTrailer t{"u-1", "o-1", {{7, 100}, {0x01020304, -1}}, "src", "wechat", "北京"};

  Bytes want;
  LE(want, 0x0102030405060708, 8);
  LE(want, 0, 4);
  LE(want, 1002, 4);
  LE(want, 200, 4);
  LE(want, 0x4024, 2);
  LE(want, 0x0123, 2);
  LE(want, 2, 2);
  LE(want, 'a', 2);
  LE(want, 'b', 2);
  want.insert(want.end(), 68, 0);
  Fixed(want, "wx0123", 128);
  want.push_back(0xEE);
  want.insert(want.end(), 14, 0);
  want.push_back(0xFF);
  want.insert(want.end(), 128, 0);
  Fixed(want, "dev-1", 42);
  Fixed(want, "10.1.2.3", 64);
  want.push_back(1);
  ASSERT_EQ(want.size(), kRegisterRecordSize);
  want.push_back(0);
  for (std::string_view s : {"u-1", "o-1"}) {
    want.insert(want.end(), s.begin(), s.end());
    want.push_back(0);
  }
  LE(want, 7, 4);
  LE(want, 100, 8);
  LE(want, 0x01020304, 4);
  LE(want, 0xFFFFFFFFFFFFFFFFull, 8);
  for (std::string_view s : {"src", "wechat", "北京"}) {
    want.insert(want.end(), s.begin(), s.end());
    want.push_back(0);
  }
  EXPECT_EQ(RegisterBody(r, t), want);

  // No gifts and empty texts: the record, then six zero bytes.
  Bytes bare = RegisterBody(MsgRouteRegisterThirdparty{}, RegisterTrailer{});
  ASSERT_EQ(bare.size(), kRegisterRecordSize + 6);
  for (std::size_t i = kRegisterRecordSize; i < bare.size(); ++i) EXPECT_EQ(bare[i], 0) << i;
}

TEST(RegisterMsg, ReplyReader) {
  Bytes b(135, 0);
  std::copy_n("alice", 5, b.begin());
  b[128] = 0x78;
  b[129] = 0x56;
  b[130] = 0x34;
  b[131] = 0x12;
  b[132] = 0x23;
  b[133] = 0x01;
  b[134] = 254;
  auto r = DecodeRegisterReply(b);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->UsernameText(), "alice");
  EXPECT_EQ(r->UserID, 0x12345678u);
  EXPECT_EQ(r->UserFrom, 0x0123);
  EXPECT_EQ(r->Result, 254);
  b.push_back(9);  // bytes after the 135th are ignored
  EXPECT_TRUE(DecodeRegisterReply(b));
  EXPECT_FALSE(DecodeRegisterReply(std::span(b).first(134)));
  EXPECT_FALSE(DecodeRegisterReply({}));
  // A user name filling all 128 bytes reads whole.
  Bytes full(135, 'x');
  EXPECT_EQ(DecodeRegisterReply(full)->UsernameText(), std::string(128, 'x'));
}

TEST(RegisterMsg, NicknameRules) {
  const std::string h = Md5Prefix12("oid");
  EXPECT_EQ(h.size(), 12u);
  struct {
    std::string in, want;
  } runs[] = {
      {"abc13912345678", "abc" + h},
      {"13912345678", h},
      {"1471234567812345678901", h + "12345678901"},  // the second run starts with 12
      {"14612345678", "14612345678"},                 // 146 is no mobile prefix
      {"1391234567", "1391234567"},                   // ten digits
      {"x15012345678y18800001111", "x" + h + "y" + h},
      {"电话13800138000", "电话" + h},
  };
  for (const auto& c : runs) EXPECT_EQ(ReplacePhoneRuns(c.in, h), c.want) << c.in;

  struct {
    std::string in, want;
  } shorts[] = {
      {"abcdefg", "abcdefg"},
      {"abcdefgh", "abc*efgh"},
      {"四个汉字", "四个汉字"},
      {"一二三四五六七八九", "一二三*六七八九"},
      {"", ""},
  };
  for (const auto& c : shorts) EXPECT_EQ(ShortNickname(c.in), c.want) << c.in;

  EXPECT_EQ(LowerText("AbC Éx ΣΑ ДЖ Ｚ 中"), "abc éx σα дж ｚ 中");
  // Cut at 36 units after lower-casing; a surrogate pair counts two.
  auto f = NicknameField(std::string(40, 'Q'));
  for (auto u : f) EXPECT_EQ(u, 'q');
  auto g = NicknameField("😀a");
  EXPECT_EQ(g[0], 0xD83D);
  EXPECT_EQ(g[1], 0xDE00);
  EXPECT_EQ(g[2], 'a');
  EXPECT_EQ(g[3], 0);
}

TEST(Sms, CodeTextAndEndOfDay) {
  EXPECT_EQ(CaptchaCode(7), "0007");
  EXPECT_EQ(CaptchaCode(9999), "9999");
  EXPECT_EQ(CaptchaCode(0), "0000");
  for (int i = 0; i < 1000; ++i) EXPECT_LT(RandomCaptcha(), 10000u);
  EXPECT_EQ(SMSJSON({"0427", 1700000000}), R"({"Code":"0427","Timestamp":1700000000})");

  std::tm tm{};
  tm.tm_year = 126;
  tm.tm_mon = 5;
  tm.tm_mday = 1;
  tm.tm_hour = 23;
  tm.tm_min = 59;
  tm.tm_sec = 59;
  tm.tm_isdst = -1;
  const auto end = std::chrono::system_clock::from_time_t(std::mktime(&tm));
  EXPECT_EQ(SecondsToEndOfDay(end), 0);
  EXPECT_EQ(SecondsToEndOfDay(end - std::chrono::seconds(60)), 60);
  EXPECT_EQ(SecondsToEndOfDay(end + std::chrono::seconds(1)), 86399);
}

}  // namespace
}  // namespace brisend::other
