// Tag stripper and escapers.
#include <gtest/gtest.h>

#include "libs/utils/html/html.h"

using namespace utils::html;

// The rows with a stray quote or a bare equals sign inside the tag reach stateError, which
// swallows the rest of the input, so their trailing c is missing from the result. The unclosed
// comment row stays in stateHTMLCmt to its end in the same way.
TEST(StripTags, Cases) {
  // Both members are C strings, so a row can't hold an embedded NUL byte.
  const std::pair<const char*, const char*> cases[] = {
      {"<b>&iexcl;Hi!</b> <script>x</script>", "&iexcl;Hi! "},
      {"I <3 Ponies!", "I <3 Ponies!"},
      {"", ""},
      {"x<", "x<"},
      {"a</", "a</"},
      {"<div title=\"1>2\">a</div>", "a"},
      {"<div title='1>2'>a</div>", "a"},
      {"<a href=x>y</a>", "y"},
      {"<title>t</title>u", "tu"},
      {"<textarea>a<b</textarea>z", "az"},
      {"<SCRIPT>alert(1)</SCRIPT>y", "y"},
      {"<script>a</scripts>b", "b"},
      {"<style>p{}</style>z", "z"},
      {"<!-- c -->t", "t"},
      {"a<!-- open", "a"},
      {"x<a href=\"never closed", "x"},
      {"<a \"q\">c", ""},
      {"p<a =b>c", "p"},
      {"<br/>x", "x"},
      {"<ab:cd>x</ab:cd>", "x"},
      {"<a-1>x", "x"},
      {"a < b", "a < b"},
      {"<a onclick=\"x/y\">z</a>", "z"},
      {"<p style='a:b'>s</p>", "s"},
      {"\xff<b>\xfe</b>", "\xff\xfe"},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(StripTags(in), want) << in;
}

TEST(Escapers, Table) {
  EXPECT_EQ(htmlEscaper("<a href=\"x\">&'+"), "&lt;a href=&#34;x&#34;&gt;&amp;&#39;&#43;");
  EXPECT_EQ(htmlEscaper(Value("<b>", ContentType::HTML)), "<b>");
  // The explicit length 3 keeps the NUL, where a plain literal would end at it. The expected
  // literal is split because a b directly after \xBD would be read as another hex digit.
  EXPECT_EQ(htmlEscaper(std::string("a\0b", 3)),
            "a\xEF\xBF\xBD"
            "b");
  EXPECT_EQ(rcdataEscaper(Value("&amp;<", ContentType::HTML)), "&amp;&lt;");
  EXPECT_EQ(attrEscaper(Value("<b>x&y</b>", ContentType::HTML)), "x&y");
  EXPECT_EQ(htmlNospaceEscaper("a b=`"), "a&#32;b&#61;&#96;");
  EXPECT_EQ(commentEscaper("anything"), "");
  EXPECT_EQ(htmlNameFilter("Title"), "title");
  EXPECT_EQ(htmlNameFilter("onclick"), "ZgotmplZ");
  EXPECT_EQ(htmlNameFilter("href"), "ZgotmplZ");
  EXPECT_EQ(htmlNameFilter(""), "ZgotmplZ");
  EXPECT_EQ(htmlNameFilter("a-b"), "ZgotmplZ");
  // The space after \3a ends the CSS hex escape; without it the following b would count as a third
  // hex digit.
  EXPECT_EQ(cssEscaper("a:b"), "a\\3a b");
  EXPECT_EQ(cssEscaper("x\\"), "x\\\\");
  EXPECT_EQ(cssValueFilter("expression(alert(1))"), "ZgotmplZ");
  // Hex 78 is the letter x, so this escaped spelling must be refused just like the plain word.
  EXPECT_EQ(cssValueFilter("e\\78pression"), "ZgotmplZ");
  EXPECT_EQ(cssValueFilter("a--b"), "ZgotmplZ");
  EXPECT_EQ(cssValueFilter("red"), "red");
  EXPECT_EQ(jsValEscaper("a\"b"), "\"a\\\"b\"");
  EXPECT_EQ(jsValEscaper(Value("x", ContentType::JSStr)), "\"x\"");
  EXPECT_EQ(jsStrEscaper("</script>'"), "\\x3c\\/script\\x3e\\x27");
  // An empty pattern between two slashes would start a line comment, hence the empty group.
  EXPECT_EQ(jsRegexpEscaper(""), "(?:)");
  EXPECT_EQ(jsRegexpEscaper("a.b"), "a\\.b");
  EXPECT_EQ(urlFilter("ftp:x"), "#ZgotmplZ");
  EXPECT_EQ(urlFilter("javascript:alert(1)"), "#ZgotmplZ");
  EXPECT_EQ(urlFilter("HTTPS://x"), "HTTPS://x");
  EXPECT_EQ(urlFilter("/a:b"), "/a:b");
  EXPECT_EQ(urlEscaper("a b/?"), "a%20b%2f%3f");
  // A valid escape such as %41 stays, while the % of the malformed %zz becomes %25.
  EXPECT_EQ(urlNormalizer("a b/?%41%zz"), "a%20b/?%41%25zz");
}

// AttrKind folds HTML, Unsafe and Plain into attrNone, so of these kinds the scanner tells apart
// just CSS, JS and URL.
TEST(AttrType, Kinds) {
  EXPECT_EQ(attrType("STYLE"), ContentType::CSS);
  EXPECT_EQ(attrType("data-href"), ContentType::URL);
  EXPECT_EQ(attrType("xmlns:foo"), ContentType::URL);
  EXPECT_EQ(attrType("xlink:href"), ContentType::URL);
  EXPECT_EQ(attrType("onload"), ContentType::JS);
  EXPECT_EQ(attrType("imgsrc"), ContentType::URL);
  EXPECT_EQ(attrType("type"), ContentType::Unsafe);
  EXPECT_EQ(attrType("srcdoc"), ContentType::HTML);
  EXPECT_EQ(attrType("whatever"), ContentType::Plain);
}

TEST(Escapers, FiledByName) {
  EXPECT_EQ(FuncMap().size(), 14u);
  EXPECT_EQ(FuncMap().at("urlFilter")("ftp:x"), "#ZgotmplZ");
}
