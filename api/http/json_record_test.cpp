// The JSON record rules as a table.
#include "api/http/json_record.h"

#include <gtest/gtest.h>

namespace brisend::http::jsonrec {
namespace {

struct Rec {
  std::string name;
  std::uint8_t u8 = 0;
  std::uint16_t u16 = 0;
  std::uint32_t u32 = 0;
  std::uint64_t u64 = 0;
  bool flag = false;
  Fields Bind() {
    return {Text("name", name), Uint("u8", u8),   Uint("u16", u16),
            Uint("u32", u32),   Uint("u64", u64), Flag("flag", flag)};
  }
};

TEST(JsonRecord, DecodingRules) {
  struct Case {
    const char* what;
    std::string text;
    bool ok;
    Rec want;
    bool wasNull = false;
  };
  const std::vector<Case> cases = {
      {"all fields",
       R"({"name":"a","u8":255,"u16":65535,"u32":4294967295,
        "u64":18446744073709551615,"flag":true})",
       true,
       {"a", 255, 65535, 4294967295u, 18446744073709551615ull, true}},
      {"keys in any letter case",
       R"({"NAME":"b","U32":7,"Flag":true})",
       true,
       {"b", 0, 0, 7, 0, true}},
      {"last of two matching keys wins", R"({"u32":1,"U32":2})", true, {"", 0, 0, 2, 0, false}},
      {"a repeated key: the last wins", R"({"u32":1,"u32":3})", true, {"", 0, 0, 3, 0, false}},
      {"a key repeated around another spelling: the last in the text wins",
       R"({"U32":1,"u32":2,"U32":3})",
       true,
       {"", 0, 0, 3, 0, false}},
      {"two spellings, each repeated",
       R"({"u32":1,"U32":2,"u32":3,"U32":4})",
       true,
       {"", 0, 0, 4, 0, false}},
      {"a nested member of the same name is not the field",
       R"({"u32":1,"x":{"u32":9}})",
       true,
       {"", 0, 0, 1, 0, false}},
      {"unknown keys of any type are ignored",
       R"({"x":[1,{"y":null}],"name":"c","z":1.5})",
       true,
       {"c", 0, 0, 0, 0, false}},
      {"missing keys stay zero", "{}", true, {}},
      {"null member leaves the field", R"({"name":null,"u32":null})", true, {}},
      {"literal null", "null", true, {}, true},
      {"literal null with blanks", " null\n", true, {}, true},
      {"text for a number", R"({"u32":"7"})", false, {}},
      {"number for a text", R"({"name":7})", false, {}},
      {"number for a flag", R"({"flag":1})", false, {}},
      {"text for a flag", R"({"flag":"true"})", false, {}},
      {"negative number", R"({"u32":-1})", false, {}},
      {"fraction", R"({"u32":1.0})", false, {}},
      {"exponent", R"({"u32":1e3})", false, {}},
      {"above the 8-bit range", R"({"u8":256})", false, {}},
      {"above the 16-bit range", R"({"u16":65536})", false, {}},
      {"above the 32-bit range", R"({"u32":4294967296})", false, {}},
      {"above the 64-bit range", R"({"u64":18446744073709551616})", false, {}},
      {"object for a text", R"({"name":{}})", false, {}},
      {"array at the top", "[1,2]", false, {}},
      {"text at the top", R"("x")", false, {}},
      {"not JSON", "name=a", false, {}},
      {"empty body", "", false, {}},
      {"truncated", R"({"name":"a")", false, {}},
      {"trailing garbage", R"({"name":"a"} x)", false, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Rec r;
    Decoded d = Decode(c.text, r.Bind());
    EXPECT_EQ(!d.err, c.ok) << d.err.Text();
    EXPECT_EQ(d.wasNull, c.wasNull);
    if (!c.ok) continue;
    EXPECT_EQ(r.name, c.want.name);
    EXPECT_EQ(r.u8, c.want.u8);
    EXPECT_EQ(r.u16, c.want.u16);
    EXPECT_EQ(r.u32, c.want.u32);
    EXPECT_EQ(r.u64, c.want.u64);
    EXPECT_EQ(r.flag, c.want.flag);
  }
}

TEST(JsonRecord, ErrorsNameTheMemberNotTheValue) {
  Rec r;
  Decoded d = Decode(R"({"Name":{"secret":"hunter2"}})", r.Bind());
  ASSERT_TRUE(d.err);
  EXPECT_NE(d.err.Text().find("name"), std::string::npos);
  EXPECT_EQ(d.err.Text().find("hunter2"), std::string::npos);
  d = Decode(R"({"password": "hunter2)", r.Bind());
  ASSERT_TRUE(d.err);
  EXPECT_EQ(d.err.Text().find("hunter2"), std::string::npos);
}

}  // namespace
}  // namespace brisend::http::jsonrec
