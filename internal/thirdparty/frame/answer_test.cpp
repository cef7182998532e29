// The channel-answer reader's rules, as tables: letter case, null, strict types, ranges,
// nesting, invalid input; and the field-by-field reader.
#include "internal/thirdparty/frame/answer.h"

#include <gtest/gtest.h>

#include <optional>

namespace brisend::tp {
namespace {

struct Rec {
  int64_t code = -7;
  int32_t small = -7;
  uint32_t uid = 7;
  std::string msg = "keep";
  bool ok = false;
  double score = -1;
  Json raw;
  std::string uidText;
  std::vector<uint64_t> ids;
  bool msgSeen = false;
};

Fields RecFields(Rec& r) {
  return {Member("code", r.code), Member("small", r.small),
          Member("uid", r.uid),   Member("msg", r.msg, &r.msgSeen),
          Member("ok", r.ok),     Member("score", r.score),
          Member("raw", r.raw),   Object("data", {Member("uid", r.uidText)}),
          Member("ids", r.ids)};
}

TEST(AnswerReader, DecodingRules) {
  struct Case {
    const char* body;
    bool ok;
    const char* errPart;  // part of the error text when !ok
    std::function<void(const Rec&)> check;
  };
  const Case cases[] = {
      // Names match regardless of case; unknown members are ignored.
      {R"({"CODE":3,"Msg":"hi","extra":{"x":[1,2]}})", true, "",
       [](const Rec& r) {
         EXPECT_EQ(r.code, 3);
         EXPECT_EQ(r.msg, "hi");
       }},
      // Two members naming one field: the later wins.
      {R"({"code":1,"Code":2})", true, "", [](const Rec& r) { EXPECT_EQ(r.code, 2); }},
      {R"({"Code":2,"code":1})", true, "", [](const Rec& r) { EXPECT_EQ(r.code, 1); }},
      // null reads as absent: the field keeps its value and is not seen.
      {R"({"code":null,"msg":null,"data":null})", true, "",
       [](const Rec& r) {
         EXPECT_EQ(r.code, -7);
         EXPECT_EQ(r.msg, "keep");
         EXPECT_FALSE(r.msgSeen);
       }},
      {R"({"msg":""})", true, "",
       [](const Rec& r) {
         EXPECT_EQ(r.msg, "");
         EXPECT_TRUE(r.msgSeen);
       }},
      // Strict types.
      {R"({"code":"200"})", false, "code: want integer, have text", nullptr},
      {R"({"code":1.0})", false, "code: want integer, have number", nullptr},
      {R"({"code":1e2})", false, "code", nullptr},
      {R"({"code":true})", false, "code: want integer, have boolean", nullptr},
      {R"({"msg":5})", false, "msg: want text, have number", nullptr},
      {R"({"ok":1})", false, "ok: want boolean", nullptr},
      {R"({"ok":"true"})", false, "ok: want boolean", nullptr},
      {R"({"data":"x"})", false, "data: want object, have text", nullptr},
      {R"({"data":{"uid":12}})", false, "data.uid: want text, have number", nullptr},
      {R"({"ids":[1,"2"]})", false, "ids[1]: want unsigned integer, have text", nullptr},
      // Ranges follow the field's width and sign.
      {R"({"small":2147483647,"uid":4294967295})", true, "",
       [](const Rec& r) {
         EXPECT_EQ(r.small, 2147483647);
         EXPECT_EQ(r.uid, 4294967295u);
       }},
      {R"({"small":2147483648})", false, "small: integer out of range", nullptr},
      {R"({"uid":-1})", false, "uid: integer out of range", nullptr},
      {R"({"uid":4294967296})", false, "uid: integer out of range", nullptr},
      {R"({"code":9223372036854775808})", false, "code: integer out of range", nullptr},
      {R"({"code":-9223372036854775808})", true, "",
       [](const Rec& r) { EXPECT_EQ(r.code, INT64_MIN); }},
      // A float field takes any number; a raw field any value.
      {R"({"score":3,"raw":[{"a":1}]})", true, "",
       [](const Rec& r) {
         EXPECT_EQ(r.score, 3.0);
         EXPECT_TRUE(r.raw.is_array());
       }},
      {R"({"ids":[18446744073709551615,0]})", true, "",
       [](const Rec& r) {
         ASSERT_EQ(r.ids.size(), 2u);
         EXPECT_EQ(r.ids[0], UINT64_MAX);
       }},
      // The top: null decodes nothing; anything but an object fails.
      {"null", true, "", [](const Rec& r) { EXPECT_EQ(r.code, -7); }},
      {"[1]", false, "answer: want object, have array", nullptr},
      {R"("text")", false, "want object", nullptr},
      // Not JSON.
      {"", false, "unexpected end of JSON input", nullptr},
      {R"({"code":1)", false, "unexpected end of JSON input", nullptr},
      {"<html>", false, "invalid JSON at byte 1", nullptr},
      {R"({"code":1} x)", false, "invalid JSON at byte", nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.body);
    Rec r;
    utils::Error e = DecodeAnswer(c.body, RecFields(r));
    if (c.ok) {
      EXPECT_FALSE(e) << e.Text();
      if (c.check) c.check(r);
    } else {
      ASSERT_TRUE(e);
      EXPECT_NE(e.Text().find(c.errPart), std::string::npos) << e.Text();
    }
  }
}

TEST(AnswerReader, ErrorsNeverQuoteTheAnswer) {
  // The parser's own messages quote what they read; a token in a broken answer must not
  // reach the error text.
  const char* bodies[] = {R"({"access_token":"SECRETTOKEN)", R"({"access_token":SECRETTOKEN})",
                          R"({"code":"SECRETTOKEN"})", "SECRETTOKEN"};
  for (const char* b : bodies) {
    Rec r;
    utils::Error e = DecodeAnswer(b, RecFields(r));
    ASSERT_TRUE(e) << b;
    EXPECT_EQ(e.Text().find("SECRETTOKEN"), std::string::npos) << e.Text();
  }
}

TEST(AnswerReader, InvalidUtf8AndDeepNesting) {
  Rec r;
  std::string body =
      "{\"msg\":\"a\xff"
      "b\xc3\"}";
  ASSERT_FALSE(DecodeAnswer(body, RecFields(r)));
  EXPECT_EQ(r.msg,
            "a\xEF\xBF\xBD"
            "b\xEF\xBF\xBD");

  std::string deep = std::string(100000, '[') + std::string(100000, ']');
  auto j = ParseJson(deep);
  ASSERT_FALSE(j);
  EXPECT_EQ(j.error().Text(), "JSON nested too deeply");
  std::string ok = std::string(kMaxDepth, '[') + std::string(kMaxDepth, ']');
  EXPECT_TRUE(ParseJson(ok));
  // Brackets inside texts do not count.
  EXPECT_TRUE(ParseJson("{\"a\":\"" + std::string(1000, '[') + "\\\"\"}"));
}

TEST(AnswerReader, ListOfRecords) {
  struct Item {
    std::string name;
    int64_t n = 0;
  };
  std::vector<Item> items;
  Fields f{ListOf<Item>("items", items, [](Item& i) {
    return Fields{Member("name", i.name), Member("N", i.n)};
  })};
  ASSERT_FALSE(DecodeAnswer(R"({"Items":[{"name":"a","n":1},null,{"NAME":"c"}]})", f));
  ASSERT_EQ(items.size(), 3u);
  EXPECT_EQ(items[0].n, 1);
  EXPECT_EQ(items[1].name, "");
  EXPECT_EQ(items[2].name, "c");
  utils::Error e = DecodeAnswer(R"({"items":[{"n":"x"}]})", f);
  ASSERT_TRUE(e);
  EXPECT_EQ(e.Text(), "items[0].N: want integer, have text");
}

TEST(AnswerReader, FieldByField) {
  auto a = Answer::Parse(R"({"Code":0,"data":{"OpenId":"o1","sex":1.5,"n":null},"flag":true})");
  ASSERT_TRUE(a);
  EXPECT_EQ(*a->Int("code"), 0);
  EXPECT_EQ(*a->Text("data", "openid"), "o1");
  EXPECT_EQ(*a->Bool("flag"), true);
  EXPECT_EQ(*a->Number("data", "sex"), 1.5);
  struct Miss {
    utils::Error err;
    const char* want;
  };
  const Miss misses[] = {
      {a->Int("missing").error(), "key path not found: missing"},
      {a->Text("data", "n").error(), "key path not found: data.n"},
      {a->Text("data", "openid", "x").error(), "key path not found: data.openid.x"},
      {a->Int("data", "sex").error(),
       "data.sex: want integer, have number with a fraction or exponent"},
      {a->Text("code").error(), "code: want text, have number"},
  };
  for (const Miss& m : misses) EXPECT_EQ(m.err.Text(), m.want);
  EXPECT_FALSE(Answer::Parse("{").ok());
}

}  // namespace
}  // namespace brisend::tp
