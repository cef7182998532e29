// URL templates are filled by substitution with escaped values; query escaping.
#include "internal/thirdparty/frame/url.h"

#include <gtest/gtest.h>

namespace brisend::tp {
namespace {

TEST(QueryEscape, KeepsUnreservedEscapesTheRest) {
  EXPECT_EQ(QueryEscape("aZ09-_.~"), "aZ09-_.~");
  EXPECT_EQ(QueryEscape("a b+c&d=e/f?%"), "a+b%2Bc%26d%3De%2Ff%3F%25");
  EXPECT_EQ(QueryEscape("\xe4\xbd\xa0"), "%E4%BD%A0");
  EXPECT_EQ(QueryEscape(std::string("\0\n", 2)), "%00%0A");
}

TEST(FillURL, SubstitutionRules) {
  struct Case {
    std::string got;
    const char* want;
  };
  const Case cases[] = {
      // In order, each verb %s %d %v takes the next value.
      {FillURL("https://h/x?appid=%s&secret=%s&code=%s", "wx1", "s3", "c"),
       "https://h/x?appid=wx1&secret=s3&code=c"},
      {FillURL("u=%d&v=%v", 7u, -3), "u=7&v=-3"},
      // A client value cannot add parameters or change the path.
      {FillURL("https://h/x?code=%s&appid=1", "c&appid=2#f"),
       "https://h/x?code=c%26appid%3D2%23f&appid=1"},
      {FillURL("https://h/u/%s/info", "../admin"), "https://h/u/..%2Fadmin/info"},
      // Configuration may hold any other verb or escape; it stays as written.
      {FillURL("https://h/a%2Fb?x=%q&y=%5&z=%%&w=%s", "v"), "https://h/a%2Fb?x=%q&y=%5&z=%&w=v"},
      // A value holding a verb is not read again.
      {FillURL("a=%s&b=%s", "%s", "x"), "a=%25s&b=x"},
      // Missing values give empty text; surplus ones are dropped; a lone % at the end stays.
      {FillURL("a=%s&b=%s", "1"), "a=1&b="},
      {FillURL("a=%s", "1", "2"), "a=1"},
      {FillURL("a%"), "a%"},
      // Verbatim: configured pieces inserted as they are.
      {FillURL("%v%v?t=%v", Verbatim("https://h"), Verbatim("/p?q=1"), "a b"),
       "https://h/p?q=1?t=a+b"},
  };
  for (const Case& c : cases) EXPECT_EQ(c.got, c.want);
}

}  // namespace
}  // namespace brisend::tp
