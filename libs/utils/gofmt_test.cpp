/*
 * Checks the text formatter by comparing rendered strings with expected ones. Most tests build a
 * table of pairs, where the left side is already the finished result of a call, and a closing loop
 * compares each pair. The types in demo supply the hooks through which the formatter renders
 * foreign types, so the tables also cover how a hook is chosen. The tests share no state and can
 * run in any order.
 */
#include "libs/utils/gofmt.h"

#include <gtest/gtest.h>

#include <map>

using namespace std::chrono_literals;
using utils::Sprintf;

namespace demo {
// Has both overloads below, so plain %v gives "{1 a}", while %+v and %#v take the one with field
// names.
struct Hall {
  int id;
  std::string ip;
};
std::string FormatArg(const Hall& h) { return utils::Sprintf("{%v %v}", h.id, h.ip); }
std::string FormatArgPlus(const Hall& h) { return utils::Sprintf("{ID:%v IP:%v}", h.id, h.ip); }
// Has only the member String(), which covers the fallback used when no FormatArg overload exists.
struct Named {
  std::string String() const { return "named"; }
};
// MakeArg casts an enum to its underlying type and starts again, so A is rendered as the uint8_t
// 3.
enum class Kind : uint8_t { A = 3 };
}  // namespace demo

TEST(Gofmt, Verbs) {
  // Must outlive the table, because the last row formats a span that points into it.
  const std::vector<uint8_t> bytes{1, 2, 255};
  const std::pair<std::string, std::string> cases[] = {
      {Sprintf("%d %v %x %X %o %b", 255, -3, 255, 255, 8, 5), "255 -3 ff FF 10 101"},
      {Sprintf("%5d|%-5d|%05d|%+d|%x", 42, 42, -42, 7, -255), "   42|42   |-0042|+7|-ff"},
      {Sprintf("%v %v %v", uint8_t{200}, int8_t{-1}, uint64_t{18446744073709551615u}), "200 -1 18446744073709551615"},
      {Sprintf("%v %v %v %v %v", 1.5, 1e6, 100000.0, 0.0001, 1e-5), "1.5 1e+06 100000 0.0001 1e-05"},
      {Sprintf("%v %v %.2f %f %e", 3.0, 0.1f, 3.14159, 2.5, 1234.5), "3 0.1 3.14 2.500000 1.234500e+03"},
      {Sprintf("%v %t %v", true, false, -0.0), "true false -0"},
      {Sprintf("%s|%v|%q|%x|%5s|%-4s|%.2s", "hi", std::string("s"), "a\"b\n", "hi", "ab", "x", "héllo"),
       "hi|s|\"a\\\"b\\n\"|6869|   ab|x   |hé"},
      {Sprintf("%q %q %q", std::string("\x01\xff\x7f", 3), "中文", "tab\there"), "\"\\x01\\xff\\x7f\" \"中文\" \"tab\\there\""},
      {Sprintf("%v %s %x %d %q", bytes, bytes, bytes, bytes, std::vector<uint8_t>{'a'}), "[1 2 255] \x01\x02\xff 0102ff [1 2 255] \"a\""},
      {Sprintf("%v|%s|%q|%v", utils::Error("boom"), utils::Error("x"), utils::Error("q"), utils::Error()), "boom|x|\"q\"|<nil>"},
      {Sprintf("%v %v %v %v %d", 1500ms, 2min + 3s, 100ms, 0s, 2us), "1.5s 2m3s 100ms 0s 2000"},
      {Sprintf("%v %v %v", 1h, 1500ns, -90s), "1h0m0s 1.5\xC2\xB5s -1m30s"},
      {Sprintf("%v %+v %s", demo::Hall{1, "a"}, demo::Hall{1, "a"}, demo::Named{}), "{1 a} {ID:1 IP:a} named"},
      {Sprintf("%v %v", std::vector<int>{1, 2}, std::vector<std::string>{"a", "b"}), "[1 2] [a b]"},
      {Sprintf("%v", std::map<std::string, int>{{"b", 2}, {"a", 1}}), "map[a:1 b:2]"},
      {Sprintf("%v %d %c %q %U", demo::Kind::A, 'x', 0x4E2D, 65, 0x4E2D), "3 %!d(string=x) 中 'A' U+4E2D"},
      {Sprintf("100%% %w", utils::Error("e")), "100% e"},
      {Sprintf("%04v|%03d|%.3q|%#v|%#v|%#v", 7, 5, "abcdef", "a\"", std::vector<uint8_t>{1, 171}, demo::Hall{2, "b"}),
       "0007|005|\"abc\"|\"a\\\"\"|[]byte{0x1, 0xab}|{ID:2 IP:b}"},
      {Sprintf("%x %v", std::array<uint8_t, 2>{0xab, 1}, std::span<const uint8_t>(bytes).first(1)), "ab01 [1]"},
  };
  // EXPECT_EQ lets the loop go on after a mismatch, so one run reports every failing row.
  for (const auto& [got, want] : cases) EXPECT_EQ(got, want);
}

TEST(Gofmt, WrongArguments) {
  // Misuse must show up in the returned text and never throw. The row with the huge width checks
  // only that the result stays under 2,000,000 bytes, not its exact form.
  const std::pair<std::string, std::string> cases[] = {
      {Sprintf("%d %d", 1), "1 %!d(MISSING)"},
      {Sprintf("x", 1, "a"), "x%!(EXTRA int=1, string=a)"},
      {Sprintf("%d", "hi"), "%!d(string=hi)"},
      {Sprintf("%s", 5), "%!s(int=5)"},
      {Sprintf("%z", 1.5), "%!z(float64=1.5)"},
      {Sprintf("%t", 1), "%!t(int=1)"},
      {Sprintf("%d", true), "%!d(bool=true)"},
      {Sprintf("end %"), "end %!(NOVERB)"},
      {Sprintf("%s", utils::Error()), "%!s(<nil>)"},
      {Sprintf("%s", static_cast<const char*>(nullptr)), "%!s(<nil>)"},
      {Sprintf("%*d", 4, 7), "   7"},
      {Sprintf("%*d", "x", 7), "%!(BADWIDTH)7"},
      {Sprintf("%中", 1), "%!中(int=1)"},
      {Sprintf("%99999999999d", 1).size() < 2000000 ? "ok" : "huge", "ok"},
      {Sprintf(""), ""},
  };
  for (const auto& [got, want] : cases) EXPECT_EQ(got, want);
}

TEST(Gofmt, PrintJoin) {
  // In "a1 2b" the only blank stands between the two numbers. An Error does not count as a text
  // here, hence the blank in "x:e 3".
  const std::pair<std::string, std::string> cases[] = {
      {utils::Sprint("a", 1, 2, "b"), "a1 2b"},
      {utils::Sprint(1, 2), "1 2"},
      {utils::Sprint("a", "b"), "ab"},
      {utils::Sprint("x:", utils::Error("e"), 3), "x:e 3"},
      {utils::Sprint(), ""},
      {utils::Sprint(true, 1.5, "s"), "true 1.5s"},
      {utils::Sprintln("a", 1), "a 1\n"},
  };
  for (const auto& [got, want] : cases) EXPECT_EQ(got, want);
  EXPECT_EQ(utils::Errorf("init mysql conn: %s", utils::Error("refused")).Text(), "init mysql conn: refused");
  // An Error that carries a text converts to true.
  EXPECT_TRUE(utils::Errorf("x"));
}

TEST(Gofmt, FillTemplate) {
  // In the second row, the "%%" after v is one percent sign from the escaped pair and one from the
  // untouched %q.
  const std::pair<std::string, std::string> cases[] = {
      {utils::FillTemplate("https://h/ip?id=%d&x=%s", 7, "a b"), "https://h/ip?id=7&x=a b"},
      {utils::FillTemplate("/p%2F%s%%%q%x", "v"), "/p%2Fv%%q%x"},
      {utils::FillTemplate("%s-%s-%v", "a"), "a--"},
      {utils::FillTemplate("no verbs", 1, 2), "no verbs"},
      {utils::FillTemplate("%", 1), "%"},
      {utils::FillTemplate("%v", "%s%d"), "%s%d"},  // values are never re-read as a template
  };
  for (const auto& [got, want] : cases) EXPECT_EQ(got, want);
}

TEST(Gofmt, QuoteAndDuration) {
  // The length 11 is passed because the text begins with a zero byte, which would otherwise end it
  // at once.
  EXPECT_EQ(utils::Quote(std::string("\0\a\b\f\v\\\xc2\x85\xef\xbb\xbf", 11)), "\"\\x00\\a\\b\\f\\v\\\\\\u0085\\ufeff\"");
  // The magnitude of INT64_MIN does not fit in int64_t, so plain negation would overflow.
  EXPECT_EQ(utils::DurationString(INT64_MIN), "-2562047h47m16.854775808s");
  EXPECT_EQ(utils::DurationString(999), "999ns");
  EXPECT_EQ(utils::DurationString(1000000), "1ms");
}
