// Word checks against the dictionary, pattern checks.
#include <gtest/gtest.h>

#include "internal/pkg/utils/check.h"
#include "libs/badwords/filter.h"

using namespace brisend::utils;

TEST(BadWord, CleanWithoutDictionary) {
  EXPECT_EQ(ValidateBadWord("anything"), (std::pair<bool, std::string>(true, "")));
  EXPECT_EQ(ReplaceBadWord("anything"), "anything");
}

// The trie scan as both checks use it.
TEST(BadWord, ScanRules) {
  badwords::WordFilter ab;
  ab.AddWord("ab");
  auto validate = [](const badwords::WordFilter& f, std::string_view t) {
    return f.FindIn(badwords::WordFilter::RemoveNoise(t));
  };
  EXPECT_EQ(validate(ab, "a b"), "ab");
  EXPECT_EQ(validate(ab, "a|&%$@*\t\n\f\rb"), "ab");
  EXPECT_EQ(validate(ab, "a#b"), std::nullopt);
  EXPECT_EQ(ab.Replace("xaby"), "x**y");
  EXPECT_EQ(ab.Replace("a b"), "a b");

  badwords::WordFilter abc_b;
  abc_b.AddWord("abc");
  abc_b.AddWord("b");
  EXPECT_EQ(validate(abc_b, "ab"), std::nullopt);  // the text ends inside "abc"
  EXPECT_EQ(validate(abc_b, "abx"), "b");

  badwords::WordFilter cjk;
  cjk.AddWord("\xE5\x9D\x8F");  // one CJK code point
  cjk.AddWord("ab");
  cjk.AddWord("abcd");
  EXPECT_EQ(cjk.Replace("x\xE5\x9D\x8Fy"), "x*y");  // one "*" per code point
  EXPECT_EQ(cjk.Replace("abcd"), "****");           // the longer word from the same start
  EXPECT_EQ(cjk.Replace("\xFF"
                        "ab"),
            "\xFF**");  // invalid bytes kept as they were
}

TEST(Pattern, CheckStringAndPhone) {
  EXPECT_TRUE(CheckString("hello", "l+"));
  EXPECT_FALSE(CheckString("hello", "("));  // does not compile: matches nothing
  const std::pair<const char*, bool> cases[] = {
      {"13812345678", true},
      {"12312345678", false},
      {"a13812345678", false},
      {"15812345678", true},
      {"a15812345678b", false},  // anchored in every branch
      {"16212345678", false},
      {"16612345678", true},
      {"15,12345678", false},
      {"138123456789", false},
      {"", false},
  };
  for (const auto& [phone, want] : cases) EXPECT_EQ(CheckPhone(phone), want) << phone;
}
