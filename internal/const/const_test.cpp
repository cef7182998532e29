#include "internal/const/const.h"

#include <gtest/gtest.h>

#include "internal/pkg/log/log.h"

namespace c = brisend::consts;
namespace log = brisend::log;

TEST(Consts, MTable) {
  const std::pair<int, const char*> cases[] = {
      {0, "OK"},          {1, "username error"}, {2, "password error"}, {3, "already login"},
      {4, "macaddress error"}, {5, "locked"},   {6, "busy"},           {7, "limit"},
      {8, "need mask"},   {9, "timeout"},        {10, "mask error"},    {11, "concurrent limited"},
      {12, "unknown"},    {200, "unknown"},      {254, "unknown"},      {255, "unknown"},
  };
  for (auto [code, text] : cases) EXPECT_EQ(c::M(static_cast<uint8_t>(code)), text) << code;
}

TEST(Consts, GetPlatfrom) {
  const std::pair<uint16_t, uint8_t> cases[] = {
      {36, c::PlatformAndroid},   {4, c::PlatformAndroid},  {8, c::PlatformAndroid},
      {16, c::PlatformAndroid},   {32, c::PlatformApple},   {64, c::PlatformApple},
      {128, c::PlatformApple},    {16384, c::PlatformUnknown}, {2, c::PlatformUnknown},
      {0, c::PlatformUnknown},    {1, c::PlatformUnknown},  {65535, c::PlatformAndroid},
      {16384 | 64, c::PlatformApple},
  };
  for (auto [t, p] : cases) EXPECT_EQ(c::GetPlatfrom(t), p) << t;
}

TEST(Consts, WidthsOfTypedGroups) {
  static_assert(std::is_same_v<c::RegisterServer, uint8_t>);
  static_assert(c::HttpReqTimeout == std::chrono::seconds(4));
  static_assert(c::ClientTypePlatformMask == (c::ClientTypeSupportHollin | c::ClientTypeSupportzolte));
  static_assert(c::MsgIDLoginUserByOtherReplyV3 == 21772 && c::MsgIDCommonServerHandshakeNotify == 28681);
  static_assert(c::RcRegReplyErrorTwoManyAccounts == -2);
  SUCCEED();
}

// Reads a Lua double-quoted literal of the forms we write; returns false on anything else.
static bool ReadLuaString(std::string_view s, size_t& i, std::string& out) {
  if (i >= s.size() || s[i] != '"') return false;
  ++i;
  out.clear();
  while (i < s.size()) {
    const char ch = s[i++];
    if (ch == '"') return true;
    if (static_cast<unsigned char>(ch) < 0x20 || ch == 0x7F) return false;  // must be escaped
    if (ch != '\\') {
      out += ch;
      continue;
    }
    if (i >= s.size()) return false;
    const char e = s[i++];
    if (e == 'n') out += '\n';
    else if (e == 'r') out += '\r';
    else if (e == '\\' || e == '"') out += e;
    else if (e >= '0' && e <= '9') {
      int v = e - '0';
      for (int k = 0; k < 2 && i < s.size() && s[i] >= '0' && s[i] <= '9'; ++k) v = v * 10 + (s[i++] - '0');
      out += static_cast<char>(v);
    } else {
      return false;
    }
  }
  return false;
}

// Splits "return {k=v,...}" into its fields; values that are texts are unescaped.
static std::vector<std::pair<std::string, std::string>> ParseReply(std::string_view s) {
  std::vector<std::pair<std::string, std::string>> fields;
  const std::string_view head = "return {";
  EXPECT_EQ(s.substr(0, head.size()), head);
  EXPECT_EQ(s.back(), '}');
  size_t i = head.size();
  while (i < s.size() && s[i] != '}') {
    const size_t eq = s.find('=', i);
    std::string key(s.substr(i, eq - i));
    i = eq + 1;
    std::string val;
    if (s[i] == '"') {
      EXPECT_TRUE(ReadLuaString(s, i, val)) << s;
    } else {
      while (i < s.size() && s[i] != ',' && s[i] != '}') val += s[i++];
    }
    fields.emplace_back(key, val);
    if (s[i] == ',') ++i;
  }
  EXPECT_EQ(i + 1, s.size()) << "text after the table: " << s;
  return fields;
}

TEST(Consts, LuaRepliesExact) {
  EXPECT_EQ(c::UserErrorRet("EU_IP_RESTRICTION_HC", "注册限制"),
            "return {status=10000,code=\"EU_IP_RESTRICTION_HC\",msg=\"注册限制\"}");
  EXPECT_EQ(c::UserErrorRet("EU_CHANNEL_NEW_USER_DISABLED", ""),
            "return {status=10000,code=\"EU_CHANNEL_NEW_USER_DISABLED\",msg=\"\"}");
  EXPECT_EQ(c::ClientErrorRet("EC_KESTRIX_PARAMS", utils::Error("bad \"app\"\n")),
            "return {status=20000,code=\"EC_KESTRIX_PARAMS\",msg=\"系统错误(C), 请稍后重试.\","
            "detail=\"bad \\\"app\\\"\\n\"}");
  EXPECT_EQ(c::ClientErrorRet("X", utils::Error()),
            "return {status=20000,code=\"X\",msg=\"系统错误(C), 请稍后重试.\",detail=\"\"}");
  log::Capture cap;
  EXPECT_EQ(c::ServerErrorRet("ES_IP_RESTRICTION", utils::Error("redis: down")),
            "return {status=20000,code=\"ES_IP_RESTRICTION\",msg=\"系统错误(S), 请稍后重试.\",detail=\"redis: down\"}");
}

TEST(Consts, LuaEscapingReadsBack) {
  const std::string texts[] = {
      std::string("q\"b\\n\nr\r", 9), std::string("\x01\x1f\x7f\t\0end", 9), "héllo 世界", "\\\"", "",
      "a,b=c}d{", std::string("\xff\xfe", 2),
  };
  for (const auto& t : texts) {
    const std::string quoted = c::LuaQuote(t);
    for (unsigned char ch : quoted) EXPECT_FALSE(ch < 0x20 || ch == 0x7F) << quoted;
    for (const auto& reply : {c::ClientErrorRet("C", utils::Error(t)), c::UserErrorRet("C", t)}) {
      auto f = ParseReply(reply);
      ASSERT_GE(f.size(), 3u) << reply;
      EXPECT_EQ(f[0].first, "status");
      EXPECT_EQ(f[1], (std::pair<std::string, std::string>{"code", "C"}));
      EXPECT_EQ(f.back().second, t) << reply;
      EXPECT_EQ(f.size(), reply.rfind("detail", 0) == 0 ? 4u : f.size());
    }
    EXPECT_EQ(ParseReply(c::ClientErrorRet("C", utils::Error(t))).size(), 4u);
    EXPECT_EQ(ParseReply(c::UserErrorRet("C", t)).size(), 3u);
  }
  EXPECT_EQ(c::LuaQuote(std::string("\x01\x7f", 2)), "\"\\001\\127\"");
}

TEST(Consts, LuaQuoteTable) {
  struct Case {
    std::string in;
    const char* out;
  } cases[] = {
      {"plain", "\"plain\""},
      {"a\"b", "\"a\\\"b\""},
      {"back\\slash", "\"back\\\\slash\""},
      {"l\nf\rcr", "\"l\\nf\\rcr\""},
      {std::string("\0\t\x1f\x7f", 4), "\"\\000\\009\\031\\127\""},
      {"\x01" "1", "\"\\0011\""},
      {"昵称\"}", "\"昵称\\\"}\""},
      {std::string("\xff\xc3(\x80", 4), "\"\xff\xc3(\x80\""},
      {" ~\x7e", "\" ~~\""},
  };
  for (const auto& c : cases) EXPECT_EQ(c::LuaQuote(c.in), c.out) << c.in;
}

TEST(Consts, CodedFailureDetailCarriesNoQueryKeyOrToken) {
  log::Capture cap;
  const utils::Error e("get WxOAuth2Info failed, url: https://api.w/oauth2?appid=a&secret=S&code=C, "
                       "error: reset; session_key=K");
  for (const std::string& reply : {c::ClientErrorRet("EC_X", e), c::ServerErrorRet("ES_X", e)}) {
    EXPECT_NE(reply.find("detail=\"get WxOAuth2Info failed, url: https://api.w/oauth2, error: reset; "
                         "session_key=***\""),
              std::string::npos)
        << reply;
    for (const char* secret : {"secret=S", "code=C", "=K"}) EXPECT_EQ(reply.find(secret), std::string::npos);
  }
  EXPECT_EQ(cap.Text().find("secret=S"), std::string::npos) << cap.Text();
}

TEST(Consts, ServerErrorRetLogsOncePerCall) {
  log::Capture cap;
  c::ServerErrorRet("ES_X", utils::Error("boom"));
  c::ServerErrorRet("ES_X", utils::Error("boom"));
  c::ServerErrorRet("ES_Y", utils::Error());
  c::ClientErrorRet("EC_Z", utils::Error("client"));
  auto lines = cap.Lines();
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_NE(lines[0].find("\tERROR\t"), std::string::npos);
  EXPECT_NE(lines[0].find("\tServerError\t{\"code\":\"ES_X\",\"error\":\"boom\"}"), std::string::npos) << lines[0];
  EXPECT_NE(lines[0].find("const/const_test.cpp:"), std::string::npos) << lines[0];
  EXPECT_NE(lines[2].find("\tServerError\t{\"code\":\"ES_Y\"}"), std::string::npos) << lines[2];
}
