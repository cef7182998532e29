// JSON encoding of the user-event record and its time texts.
#include "internal/pkg/record/msg.h"

#include <charconv>
#include <cstdio>

namespace brisend::record {
namespace {

constexpr char kHex[] = "0123456789abcdef";

// Length of the valid UTF-8 sequence at s[i], or 0 when it is not valid.
size_t Utf8Len(std::string_view s, size_t i) {
  auto c = static_cast<unsigned char>(s[i]);
  // Checks the bound first, so a sequence cut off at the end of the text counts as invalid and is
  // not read past.
  auto cont = [&](size_t k) {
    return i + k < s.size() && (static_cast<unsigned char>(s[i + k]) & 0xC0) == 0x80;
  };
  if (c < 0x80) return 1;
  // C0 and C1 could only begin overlong forms, and 80 to BF are continuation bytes; as first bytes
  // they fall through to the final 0.
  if (c >= 0xC2 && c <= 0xDF) return cont(1) ? 2 : 0;
  if (c >= 0xE0 && c <= 0xEF) {
    if (!cont(1) || !cont(2)) return 0;
    auto c1 = static_cast<unsigned char>(s[i + 1]);
    if (c == 0xE0 && c1 < 0xA0) return 0;  // overlong
    if (c == 0xED && c1 >= 0xA0) return 0;  // surrogate
    return 3;
  }
  if (c >= 0xF0 && c <= 0xF4) {
    if (!cont(1) || !cont(2) || !cont(3)) return 0;
    auto c1 = static_cast<unsigned char>(s[i + 1]);
    // After F0 a second byte below 90 is overlong; after F4 one of 90 or more would pass U+10FFFF.
    if (c == 0xF0 && c1 < 0x90) return 0;
    if (c == 0xF4 && c1 >= 0x90) return 0;
    return 4;
  }
  return 0;
}

// Builds one flat JSON object, leaving out empty texts, zero numbers and false flags. Keys are
// written without escaping, so they must be plain literals.
class Writer {
 public:
  Writer() { out_.reserve(512); out_.push_back('{'); }
  void Text(const char* key, const std::string& v) {
    if (v.empty()) return;
    Key(key);
    AppendJSONString(out_, v);
  }
  template <class T>
  void Num(const char* key, T v, bool always = false) {
    if (v == 0 && !always) return;
    Key(key);
    // A 64-bit integer needs at most 20 characters with its sign, so the conversion always fits.
    char buf[24];
    auto r = std::to_chars(buf, buf + sizeof buf, v);
    out_.append(buf, r.ptr);
  }
  void Bool(const char* key, bool v) {
    if (!v) return;
    Key(key);
    out_.append("true");
  }
  // Callable only on an rvalue, because it moves the buffer out and leaves the writer spent.
  std::string Done() && {
    out_.push_back('}');
    return std::move(out_);
  }

 private:
  void Key(const char* key) {
    // A size of 1 means that only the opening brace is there, so the first key gets no comma.
    if (out_.size() > 1) out_.push_back(',');
    out_.push_back('"');
    out_.append(key);
    out_.append("\":");
  }
  std::string out_;
};

// Reads the text as local time. On a false return *out is left unchanged.
bool ParseLocal(std::string_view s, std::time_t* out) {
  // Exactly "YYYY-MM-DD hh:mm:ss".
  if (s.size() != 19 || s[4] != '-' || s[7] != '-' || s[10] != ' ' || s[13] != ':' ||
      s[16] != ':')
    return false;
  auto num = [&](size_t at, size_t n, int* v) {
    int x = 0;
    for (size_t k = at; k < at + n; ++k) {
      if (s[k] < '0' || s[k] > '9') return false;
      x = x * 10 + (s[k] - '0');
    }
    *v = x;
    return true;
  };
  std::tm tm{};
  int y, mo, d, h, mi, se;
  if (!num(0, 4, &y) || !num(5, 2, &mo) || !num(8, 2, &d) || !num(11, 2, &h) ||
      !num(14, 2, &mi) || !num(17, 2, &se))
    return false;
  // February is listed with 29 days; the leap-year test below then refuses the 29th in common
  // years, so 2000-02-29 passes and 1900-02-29 does not.
  static constexpr int kDays[] = {31, 29, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  if (mo < 1 || mo > 12 || d < 1 || d > kDays[mo - 1] || h > 23 || mi > 59 || se > 59)
    return false;
  bool leap = (y % 4 == 0 && y % 100 != 0) || y % 400 == 0;
  if (mo == 2 && d == 29 && !leap) return false;
  tm.tm_year = y - 1900;
  tm.tm_mon = mo - 1;
  tm.tm_mday = d;
  tm.tm_hour = h;
  tm.tm_min = mi;
  tm.tm_sec = se;
  // Lets mktime decide from the local zone whether daylight saving applies on that date.
  tm.tm_isdst = -1;
  *out = std::mktime(&tm);
  return true;
}

// Path-segment unescaping: %XX becomes its byte, anything else stays; a broken escape fails.
bool PathUnescape(std::string_view s, std::string* out) {
  // On failure the output keeps the part decoded so far, so callers must check the result first.
  out->clear();
  auto hexv = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] != '%') {
      out->push_back(s[i]);
      continue;
    }
    // Both hex digits must be present: for "%4" i + 2 equals the size and the call fails.
    if (i + 2 >= s.size()) return false;
    int a = hexv(s[i + 1]), b = hexv(s[i + 2]);
    if (a < 0 || b < 0) return false;
    // For "%20" this is 2 * 16 + 0 = 32, a space. A plus sign is not an escape and stays as it is.
    out->push_back(static_cast<char>(a * 16 + b));
    i += 2;
  }
  return true;
}

}  // namespace

// Appends the text as a quoted JSON string. Valid UTF-8 is copied through unescaped, apart from
// the two separators handled below.
void AppendJSONString(std::string& out, std::string_view s) {
  out.push_back('"');
  for (size_t i = 0; i < s.size();) {
    auto c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      switch (c) {
        case '"': out.append("\\\""); break;
        case '\\': out.append("\\\\"); break;
        case '\n': out.append("\\n"); break;
        case '\r': out.append("\\r"); break;
        case '\t': out.append("\\t"); break;
        default:
          if (c < 0x20 || c == '<' || c == '>' || c == '&') {
            out.append("\\u00");
            out.push_back(kHex[c >> 4]);
            out.push_back(kHex[c & 0xF]);
          } else {
            out.push_back(static_cast<char>(c));
          }
      }
      ++i;
      continue;
    }
    size_t n = Utf8Len(s, i);
    if (n == 0) {
      // Only one byte is consumed, so decoding resumes at the next one and two bad bytes give two
      // replacement characters.
      out.append("\\ufffd");
      ++i;
      continue;
    }
    // U+2028 and U+2029 break JavaScript readers of the record.
    if (n == 3 && c == 0xE2 && static_cast<unsigned char>(s[i + 1]) == 0x80 &&
        (static_cast<unsigned char>(s[i + 2]) & 0xFE) == 0xA8) {
      // The mask above ignores the lowest bit, so the last byte is A8 or A9 here and this picks
      // between them.
      out.append(static_cast<unsigned char>(s[i + 2]) == 0xA8 ? "\\u2028" : "\\u2029");
    } else {
      out.append(s.substr(i, n));
    }
    i += n;
  }
  out.push_back('"');
}

// The order of calls is the order of keys in the output. Zero, empty and false fields are left out
// except event, so a record with nothing set encodes as {"event":0}. Some keys differ from their
// member names, such as "func" for Tag.
std::string Encode(const Msg& m) {
  Writer w;
  w.Num("userid", m.UserID);
  w.Text("username", m.UserName);
  w.Text("nickname", m.NickName);
  w.Num("userfrom", m.UserFrom);
  w.Num("appid", m.AppID);
  w.Num("channelid", m.ChannelID);
  w.Num("platform", m.Platform);
  w.Text("lastlogintime", m.LastLoginTime);
  w.Text("regtime", m.RegTime);
  w.Text("phonenumber", m.PhoneNumber);
  w.Text("source", m.Source);
  w.Num("brandid", m.BrandID);
  w.Text("city", m.City);
  w.Text("devicecode", m.DeviceCode);
  w.Text("regip", m.RegIP);
  w.Num("wechatloginfrom", m.WxLoginFrom);
  w.Num("shareid", m.ShareID);
  w.Text("func", m.Tag);
  w.Num("shareappid", m.ShareAppID);
  w.Num("sharechannelid", m.ShareChannelID);
  w.Num("productid", m.ProductID);
  w.Num("gameid", m.GameID);
  w.Num("roomid", m.RoomID);
  w.Text("sharetime", m.ShareTime);
  w.Num("materialid", m.MaterialID);
  w.Num("region", m.Region);
  w.Text("unionid", m.UnionID);
  w.Text("openid", m.OpenID);
  w.Num("isnewuser", m.IsNewUser);
  w.Text("actiontime", m.ActionTime);
  w.Num("inviteuserid", m.InviteUserID);
  w.Num("hallid", m.HallID);
  w.Text("hallip", m.HallIP);
  w.Num("hallport", m.HallPort);
  w.Bool("ismingamelogin", m.IsMinGameLogin);
  w.Num("version", m.Version);
  w.Num("event", m.Event, true);
  return std::move(w).Done();
}

// Uses the local time zone and the reentrant localtime_r, so threads can call it at once.
std::string FormatTime(std::time_t t) {
  std::tm tm{};
  localtime_r(&t, &tm);
  char buf[80];
  std::snprintf(buf, sizeof buf, "%04d-%02d-%02d %02d:%02d:%02d", tm.tm_year + 1900,
                tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
  return buf;
}

std::string NowText() { return FormatTime(std::time(nullptr)); }

// Accepts milliseconds since the epoch or an escaped local date text. Empty input gives an empty
// string; anything unreadable gives the kZero text.
std::string ShareTime(std::string_view param) {
  static constexpr const char* kZero = "0001-01-01 00:00:00";
  if (param.empty()) return {};
  int64_t ms = 0;
  auto r = std::from_chars(param.data(), param.data() + param.size(), ms);
  // The whole text must be digits: a date such as "2024-05-06 07:08:09" stops at the first hyphen
  // and is not taken as a number.
  bool number = r.ec == std::errc() && r.ptr == param.data() + param.size();
  // from_chars does not accept a leading plus sign, so it is skipped by hand.
  if (!number && !param.empty() && param[0] == '+') {
    auto r2 = std::from_chars(param.data() + 1, param.data() + param.size(), ms);
    number = r2.ec == std::errc() && r2.ptr == param.data() + param.size();
  }
  // Integer division drops the milliseconds: 1700000000999 becomes 1700000000 seconds. Zero and
  // negative numbers go on to the date parser, which refuses them.
  if (number && ms > 0) return FormatTime(static_cast<std::time_t>(ms / 1000));
  std::string text;
  std::time_t t;
  // "2024-05-06%2007:08:09" is unescaped to the 19-character form that ParseLocal requires.
  if (!PathUnescape(param, &text) || !ParseLocal(text, &t)) return kZero;
  return FormatTime(t);
}

}  // namespace brisend::record
