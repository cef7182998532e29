#include "libs/utils/utils.h"

#include <gtest/gtest.h>

#include <set>

using utils::Values;

TEST(Utils, Digests) {
  EXPECT_EQ(utils::Md5Sum(""), "d41d8cd98f00b204e9800998ecf8427e");
  EXPECT_EQ(utils::Md5Sum("abc"), "900150983cd24fb0d6963f7d28e17f72");
  EXPECT_EQ(utils::HashHmac("The quick brown fox jumps over the lazy dog", "key"),
            "de7c9b85b8b78aa6bc8a7a36f70a90701c9db4d9");
  EXPECT_EQ(utils::HashHmac("", ""), "fbdb1d1b18aa6c08324b7d64b71fb76370690e1d");
  const std::string raw = utils::HashHmacRaw("The quick brown fox jumps over the lazy dog", "key");
  ASSERT_EQ(raw.size(), 20u);
  EXPECT_EQ(static_cast<unsigned char>(raw[0]), 0xde);
}

TEST(Utils, Base64Encode) {
  // RFC 4648 test vectors, and bytes that use "+" and "/".
  const std::pair<std::string, const char*> cases[] = {
      {"", ""},         {"f", "Zg=="},         {"fo", "Zm8="},         {"foo", "Zm9v"},
      {"foob", "Zm9vYg=="}, {"fooba", "Zm9vYmE="}, {"foobar", "Zm9vYmFy"},
      {std::string("\xfb\xff\xbf", 3), "+/+/"}, {std::string("\0", 1), "AA=="},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(utils::Base64Encode(in), want) << want;
}

TEST(Utils, CutUTF8) {
  // "a\xc3\xb1b\xe4\xb8\xadc": a, n-tilde (2 bytes), b, a 3-byte character, c.
  const std::string s = "a\xc3\xb1" "b\xe4\xb8\xad" "c";
  const std::pair<size_t, std::string> cases[] = {
      {0, ""}, {1, "a"}, {2, "a"}, {3, "a\xc3\xb1"}, {4, "a\xc3\xb1" "b"}, {5, "a\xc3\xb1" "b"},
      {6, "a\xc3\xb1" "b"}, {7, "a\xc3\xb1" "b\xe4\xb8\xad"}, {8, s}, {100, s},
  };
  for (const auto& [n, want] : cases) EXPECT_EQ(utils::CutUTF8(s, n), want) << n;
  // A 4-byte character straddling the cut goes whole; stray continuation bytes count as one each.
  EXPECT_EQ(utils::CutUTF8("ab\xf0\x9f\x98\x80", 5), "ab");
  EXPECT_EQ(utils::CutUTF8("\x80\x80\x80\x80\x80", 3), "\x80\x80\x80");
  EXPECT_EQ(utils::CutUTF8("abcdefghij", 8), "abcdefgh");
}

TEST(Utils, Base64Decode) {
  auto s = [](const std::vector<uint8_t>& v) { return std::string(v.begin(), v.end()); };
  const std::pair<const char*, const char*> cases[] = {
      {"QQ", "A"},       {"QUJD", "ABC"},    {"QUJDR", "ABC"},    {"QUJ!", ""},     {"QUI", "AB"},
      {"QUJD\r\nRA", "ABC"} /* length counts CR LF: no padding added */, {"QUJD\nRA==", "ABCD"}, {"QQ==QUJD", "A"}, {"QUJDRA=x", "ABC"}, {"", ""},        {"=", ""},
      {"QUJD!!!!", "ABC"}, {"Q===", ""},
  };
  for (auto [in, want] : cases) EXPECT_EQ(s(utils::Base64Decode(in)), want) << in;
}

TEST(Utils, UrlDecode) {
  const std::pair<const char*, const char*> cases[] = {
      {"a+b%41", "a bA"}, {"100%", ""}, {"%4", ""}, {"%e4%B8%AD", "中"}, {"plain", "plain"}, {"%zz", ""},
  };
  for (auto [in, want] : cases) EXPECT_EQ(utils::UrlDecode(in), want) << in;
}

TEST(Utils, Conversions) {
  EXPECT_EQ(utils::Atoi(" 5", 7), 7);
  EXPECT_EQ(utils::Atoi("+5"), 5);
  EXPECT_EQ(utils::Atoi("-12", 3, 4), -12);
  EXPECT_EQ(utils::Atoi("9223372036854775808", 3), 3);
  EXPECT_EQ(utils::Atoi64("9223372036854775807"), INT64_MAX);
  EXPECT_EQ(utils::Atoi64("-9223372036854775808"), INT64_MIN);
  EXPECT_EQ(utils::Atoi("", 9), 9);
  EXPECT_EQ(utils::Atoi("-"), 0);
  EXPECT_EQ(utils::Atoi("1x"), 0);
  EXPECT_EQ(utils::AtoUi("4294967296"), 0u);
  EXPECT_EQ(utils::AtoUi("-1"), 4294967295u);
  EXPECT_EQ(utils::AtoUi("x"), 0u);
  EXPECT_EQ(utils::I64toA(INT64_MIN), "-9223372036854775808");
  EXPECT_EQ(utils::Ui32toA(4294967295u), "4294967295");
  EXPECT_EQ(utils::Itoa(-3), "-3");
  EXPECT_EQ(utils::Trim(" \t\r\nx y\n "), "x y");
  EXPECT_EQ(utils::Trim("\v x"), "\v x");
  EXPECT_EQ(utils::Ternary(true, 1, 2), 1);
  EXPECT_EQ(utils::Ternary<std::string>(false, "a", "b"), "b");
}

TEST(Utils, MapToRawStr) {
  const std::pair<std::map<std::string, std::string>, const char*> cases[] = {
      {{{"b", "x y"}, {"a", "1"}, {"sign", "s"}, {"v", "2"}, {"c", ""}}, "a=1&b=x%2By"},
      {{{"Sign", "s"}}, "Sign=s"},
      {{{"k y", "a/b+c"}}, "k y=a%2Fb%2Bc"},
      {{}, ""},
      {{{"sign", "s"}, {"encode", "e"}, {"v", "1"}, {"x", ""}}, ""},
      {{{"n", "中~-_."}}, "n=%E4%B8%AD~-_."},
      {{{"B", "1"}, {"a", "2"}}, "B=1&a=2"},
  };
  for (const auto& [m, want] : cases) EXPECT_EQ(utils::MapToRawStr(m), want);
  EXPECT_EQ(utils::RawStrEscape("a b+c/d=e&f"), "a%2Bb%2Bc%2Fd%3De%26f");
}

TEST(Utils, ParseQuery) {
  struct Case {
    const char* in;
    Values want;
    const char* err;
  };
  const Case cases[] = {
      {"a=1&a=2&b", {{"a", {"1", "2"}}, {"b", {""}}}, ""},
      {"a=1;b=2", {{"a", {"1;b=2"}}}, ""},
      {"x=%zz", {{"x", {"%zz"}}}, ""},
      {"%zz=1&y=2", {{"y", {"2"}}}, "invalid URL escape \"%zz\""},
      {"&&", {}, ""},
      {"=v", {{"", {"v"}}}, ""},
      {"a=b=c", {{"a", {"b=c"}}}, ""},
      {"a+b=c+d", {{"a b", {"c d"}}}, ""},
      {"k%4=1&k%=2&ok=1", {{"ok", {"1"}}}, "invalid URL escape \"%4\""},
      {"a%", {}, "invalid URL escape \"%\""},
  };
  for (const auto& c : cases) {
    auto [vals, err] = utils::ParseQuery(c.in);
    EXPECT_EQ(vals, c.want) << c.in;
    EXPECT_EQ(err.Text(), c.err) << c.in;
    EXPECT_EQ(static_cast<bool>(err), *c.err != 0) << c.in;
  }
}

TEST(Utils, CheckStringAndPhone) {
  EXPECT_TRUE(utils::CheckString("abc123", "\\d+"));
  EXPECT_FALSE(utils::CheckString("abc", "^\\d+$"));
  EXPECT_FALSE(utils::CheckString("abc", "("));  // bad pattern matches nothing
  EXPECT_FALSE(utils::CheckString("١٢٣", "\\d"));  // ASCII digits only
  const std::pair<const char*, bool> phones[] = {
      {"13812345678", true},   {"123-13812345678", true}, {"0313812345678", true}, {"14512345678", true},
      {"19912345678", true},   {"16212345678", true},      {"1381234567", false},    {"tel:13812345678", false},
      {"138123456789", false}, {"x14512345678", false},    {"15,12345678", false},   {"15412345678", false},
      {"", false},             {"13812345678\n", false},
  };
  for (auto [p, want] : phones) EXPECT_EQ(utils::CheckPhone(p), want) << p;
}

TEST(Utils, RandString) {
  EXPECT_EQ(utils::RandString(0), "");
  EXPECT_EQ(utils::RandString(-3), "");
  std::set<std::string> seen;
  for (int i = 0; i < 50; ++i) {
    const std::string s = utils::RandString(20);
    ASSERT_EQ(s.size(), 20u);
    for (char c : s) EXPECT_TRUE((c >= '0' && c <= '9') || (c >= 'a' && c <= 'z')) << s;
    seen.insert(s);
  }
  EXPECT_EQ(seen.size(), 50u);  // calls in one clock tick still differ
}

TEST(Utils, Substr) {
  struct Case {
    const char* s;
    int64_t start;
    int nlens;
    int64_t len;
    const char* want;
  };
  const Case cases[] = {
      {"abcdef", 3, 1, -2, "bc"}, {"abcdef", 0, 1, -2, "ef"}, {"abcdef", -2, 0, 0, "ef"},
      {"abcdef", -10, 1, 2, "ab"}, {"abcdef", 6, 0, 0, ""},   {"abcdef", 7, 0, 0, ""},
      {"abcdef", 1, 1, -5, "a"},  {"abcdef", 1, 2, 3, "bcdef"}, {"héllo", 1, 1, 3, "éll"},
      {"abcdef", 2, 1, 100, "cdef"}, {"abcdef", -6, 1, 1, "a"}, {"a\xffz", 1, 1, 1, "\xEF\xBF\xBD"},
      {"abcdef", 0, 1, -100, "abcdef"}, {"", 0, 0, 0, ""},
  };
  for (const auto& c : cases) {
    std::string got = c.nlens == 0 ? utils::Substr(c.s, c.start)
                      : c.nlens == 1 ? utils::Substr(c.s, c.start, c.len)
                                     : utils::Substr(c.s, c.start, c.len, 9);
    EXPECT_EQ(got, c.want) << c.s << " " << c.start << " " << c.len;
  }
}

TEST(Utils, GenerateUUID) {
  std::set<std::string> seen;
  for (int i = 0; i < 64; ++i) {
    const std::string s = utils::GenerateUUID().Str();
    ASSERT_EQ(s.size(), 32u);
    EXPECT_EQ(s[12], '4') << s;
    EXPECT_NE(std::string("89ab").find(s[16]), std::string::npos) << s;
    seen.insert(s);
  }
  EXPECT_EQ(seen.size(), 64u);
  utils::UUID u;
  u.bytes[0] = 0xAB;
  u.bytes[15] = 0x01;
  EXPECT_EQ(u.Str(), "ab000000000000000000000000000001");
}

TEST(Utils, GetLocalMacAddr) {
  auto r = utils::GetLocalMacAddr();
  ASSERT_TRUE(r.ok()) << r.error().Text();
  EXPECT_TRUE(r->empty() || r->size() == 6u);  // the first interface is often loopback: empty
}
