// Formatting engine behind utils::Sprintf and friends.
#include "libs/utils/gofmt.h"

#include "libs/utils/strings.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdio>

namespace utils {
namespace {

using gofmt::Arg;
using gofmt::Kind;

struct Spec {
  bool minus = false, plus = false, sharp = false, space = false, zero = false;
  int width = -1;
  int prec = -1;
};

// Decodes one UTF-8 code point at s[i]; returns its length (1 with cp = -1 for an invalid byte).
size_t DecodeRune(std::string_view s, size_t i, int32_t& cp) {
  const auto c = static_cast<unsigned char>(s[i]);
  if (c < 0x80) {
    cp = c;
    return 1;
  }
  size_t n;
  int32_t v;
  int32_t min;
  if ((c & 0xE0) == 0xC0)
    n = 2, v = c & 0x1F, min = 0x80;
  else if ((c & 0xF0) == 0xE0)
    n = 3, v = c & 0x0F, min = 0x800;
  else if ((c & 0xF8) == 0xF0)
    n = 4, v = c & 0x07, min = 0x10000;
  else {
    cp = -1;
    return 1;
  }
  if (i + n > s.size()) {
    cp = -1;
    return 1;
  }
  for (size_t k = 1; k < n; ++k) {
    const auto cc = static_cast<unsigned char>(s[i + k]);
    if ((cc & 0xC0) != 0x80) {
      cp = -1;
      return 1;
    }
    v = (v << 6) | (cc & 0x3F);
  }
  if (v < min || v > 0x10FFFF || (v >= 0xD800 && v <= 0xDFFF)) {
    cp = -1;
    return 1;
  }
  cp = v;
  return n;
}

// A negative value becomes U+FFFD like any other invalid one.
void AppendRune(std::string& out, int32_t cp) {
  AppendUtf8(out, static_cast<char32_t>(cp));
}

size_t RuneCount(std::string_view s) {
  size_t n = 0;
  for (size_t i = 0; i < s.size(); ++n) {
    int32_t cp;
    i += DecodeRune(s, i, cp);
  }
  return n;
}

// Code points shown as escapes by %q: controls, format marks, private use, non-characters.
bool Printable(int32_t cp) {
  if (cp < 0x20 || cp == 0x7F) return false;
  if (cp >= 0x80 && cp <= 0xA0) return false;
  if (cp == 0xAD || cp == 0x2028 || cp == 0x2029 || cp == 0xFEFF) return false;
  if (cp >= 0x200B && cp <= 0x200F) return false;
  if (cp >= 0x202A && cp <= 0x202E) return false;
  if (cp >= 0x2060 && cp <= 0x206F) return false;
  if (cp >= 0xE000 && cp <= 0xF8FF) return false;
  if ((cp & 0xFFFE) == 0xFFFE) return false;
  return true;
}

const char kHexLower[] = "0123456789abcdef";
const char kHexUpper[] = "0123456789ABCDEF";

void AppendQuotedRune(std::string& out, int32_t cp, char quote) {
  switch (cp) {
    case '\a':
      out += "\\a";
      return;
    case '\b':
      out += "\\b";
      return;
    case '\f':
      out += "\\f";
      return;
    case '\n':
      out += "\\n";
      return;
    case '\r':
      out += "\\r";
      return;
    case '\t':
      out += "\\t";
      return;
    case '\v':
      out += "\\v";
      return;
    case '\\':
      out += "\\\\";
      return;
    default:
      break;
  }
  if (cp == quote) {
    out += '\\';
    out += quote;
    return;
  }
  if (Printable(cp)) {
    AppendRune(out, cp);
    return;
  }
  char buf[16];
  if (cp < 0x80)
    std::snprintf(buf, sizeof buf, "\\x%02x", static_cast<unsigned>(cp));
  else if (cp < 0x10000)
    std::snprintf(buf, sizeof buf, "\\u%04x", static_cast<unsigned>(cp));
  else
    std::snprintf(buf, sizeof buf, "\\U%08x", static_cast<unsigned>(cp));
  out += buf;
}

void AppendUnsigned(std::string& out, uint64_t v, int base, bool upper) {
  char buf[72];
  int n = 0;
  const char* digits = upper ? kHexUpper : kHexLower;
  do {
    buf[n++] = digits[v % static_cast<uint64_t>(base)];
    v /= static_cast<uint64_t>(base);
  } while (v != 0);
  while (n > 0) out += buf[--n];
}

// Pads a rendered text to the width (in runes): right with '-', else left with blanks.
void Pad(std::string& out, std::string_view text, const Spec& sp) {
  if (sp.width <= 0) {
    out += text;
    return;
  }
  const size_t n = RuneCount(text);
  const size_t w = static_cast<size_t>(sp.width);
  if (n >= w) {
    out += text;
    return;
  }
  if (sp.minus) {
    out += text;
    out.append(w - n, ' ');
  } else {
    out.append(w - n, ' ');
    out += text;
  }
}

// Integer with sign, base, precision, '#' and '0' padding.
void FormatInteger(std::string& out, bool neg, uint64_t mag, int base, bool upper, const Spec& sp) {
  std::string digits;
  if (!(sp.prec == 0 && mag == 0)) AppendUnsigned(digits, mag, base, upper);
  if (sp.prec > 0 && digits.size() < static_cast<size_t>(sp.prec))
    digits.insert(0, sp.prec - digits.size(), '0');
  std::string prefix;
  if (neg)
    prefix = "-";
  else if (sp.plus)
    prefix = "+";
  else if (sp.space)
    prefix = " ";
  if (sp.sharp) {
    if (base == 16)
      prefix += upper ? "0X" : "0x";
    else if (base == 8 && (digits.empty() || digits[0] != '0'))
      prefix += "0";
    else if (base == 2)
      prefix += "0b";
  }
  if (sp.zero && !sp.minus && sp.prec < 0 && sp.width > 0) {
    const size_t total = prefix.size() + digits.size();
    if (total < static_cast<size_t>(sp.width)) digits.insert(0, sp.width - total, '0');
  }
  Pad(out, prefix + digits, sp);
}

// Shortest float text as %v renders it: exponent form below 1e-4 and from 1e+06 on.
std::string ShortestFloat(double f, bool is32) {
  if (std::isnan(f)) return "NaN";
  if (std::isinf(f)) return f > 0 ? "+Inf" : "-Inf";
  char buf[64];
  std::to_chars_result r =
      is32 ? std::to_chars(buf, buf + sizeof buf, static_cast<float>(f),
                           std::chars_format::scientific)
           : std::to_chars(buf, buf + sizeof buf, f, std::chars_format::scientific);
  std::string sci(buf, r.ptr);
  // sci: [-]d[.ddd]e[+-]XX
  const size_t epos = sci.find('e');
  std::string mant = sci.substr(0, epos);
  const int exp = std::atoi(sci.c_str() + epos + 1);
  bool neg = false;
  if (!mant.empty() && mant[0] == '-') {
    neg = true;
    mant.erase(0, 1);
  }
  std::string digs;
  for (char c : mant)
    if (c != '.') digs += c;
  std::string out = neg ? "-" : "";
  if (exp < -4 || exp >= 6) {
    out += digs[0];
    if (digs.size() > 1) {
      out += '.';
      out.append(digs, 1);
    }
    out += 'e';
    out += exp < 0 ? '-' : '+';
    const int ae = exp < 0 ? -exp : exp;
    if (ae < 10) out += '0';
    out += std::to_string(ae);
    return out;
  }
  if (exp < 0) {
    out += "0.";
    out.append(static_cast<size_t>(-exp - 1), '0');
    out += digs;
  } else if (static_cast<size_t>(exp) + 1 >= digs.size()) {
    out += digs;
    out.append(static_cast<size_t>(exp) + 1 - digs.size(), '0');
  } else {
    out.append(digs, 0, static_cast<size_t>(exp) + 1);
    out += '.';
    out.append(digs, static_cast<size_t>(exp) + 1);
  }
  return out;
}

void FormatFloat(std::string& out, const Arg& a, char verb, const Spec& sp) {
  std::string text;
  const double f = a.f;
  if (std::isnan(f) || std::isinf(f)) {
    text = std::isnan(f) ? "NaN"
                         : (f > 0 ? (sp.plus ? "+Inf" : (sp.space ? " Inf" : "+Inf")) : "-Inf");
    if (!std::isnan(f) && f > 0 && !sp.plus && !sp.space) text = "+Inf";
    Pad(out, text, sp);
    return;
  }
  if ((verb == 'v' || verb == 'g') && sp.prec < 0) {
    text = ShortestFloat(f, a.kind == Kind::Float32);
  } else {
    char fmtbuf[16];
    const char v = verb == 'v' ? 'g' : verb;
    std::snprintf(fmtbuf, sizeof fmtbuf, "%%.*%c", v);
    const int prec = sp.prec < 0 ? 6 : std::min(sp.prec, 400);
    char buf[512];
    std::snprintf(buf, sizeof buf, fmtbuf, prec, f);
    text = buf;
  }
  if (sp.plus && text[0] != '-')
    text.insert(0, "+");
  else if (sp.space && text[0] != '-')
    text.insert(0, " ");
  if (sp.zero && !sp.minus && sp.width > 0 && text.size() < static_cast<size_t>(sp.width)) {
    const size_t at = (text[0] == '-' || text[0] == '+' || text[0] == ' ') ? 1 : 0;
    text.insert(at, sp.width - text.size(), '0');
  }
  Pad(out, text, sp);
}

void AppendHexText(std::string& out, std::string_view s, bool upper, const Spec& sp) {
  const char* d = upper ? kHexUpper : kHexLower;
  std::string t;
  for (size_t i = 0; i < s.size(); ++i) {
    if (sp.space && i > 0) t += ' ';
    if (sp.sharp && (sp.space || i == 0)) t += upper ? "0X" : "0x";
    const auto c = static_cast<unsigned char>(s[i]);
    t += d[c >> 4];
    t += d[c & 15];
  }
  Pad(out, t, sp);
}

std::string TruncateRunes(std::string_view s, int prec) {
  if (prec < 0) return std::string(s);
  size_t i = 0;
  for (int n = 0; n < prec && i < s.size(); ++n) {
    int32_t cp;
    i += DecodeRune(s, i, cp);
  }
  return std::string(s.substr(0, i));
}

void BadVerb(std::string& out, const Arg& a, char verb) {
  out += "%!";
  out += verb;
  out += '(';
  if (a.nil) {
    out += "<nil>";
  } else {
    out += a.type;
    out += '=';
    gofmt::AppendValue(out, a, false);
  }
  out += ')';
}

void FormatArg(std::string& out, const Arg& a, char verb, const Spec& sp, bool plusV) {
  switch (a.kind) {
    case Kind::Int:
    case Kind::Uint: {
      const bool neg = a.kind == Kind::Int && a.i < 0;
      const uint64_t mag = a.kind == Kind::Uint ? a.u
                                                : (neg ? 0 - static_cast<uint64_t>(a.i)
                                                       : static_cast<uint64_t>(a.i));
      switch (verb) {
        case 'v':
        case 'd':
          FormatInteger(out, neg, mag, 10, false, sp);
          return;
        case 'x':
          FormatInteger(out, neg, mag, 16, false, sp);
          return;
        case 'X':
          FormatInteger(out, neg, mag, 16, true, sp);
          return;
        case 'o':
          FormatInteger(out, neg, mag, 8, false, sp);
          return;
        case 'b':
          FormatInteger(out, neg, mag, 2, false, sp);
          return;
        case 'c': {
          std::string t;
          AppendRune(t, neg || mag > 0x10FFFF ? 0xFFFD : static_cast<int32_t>(mag));
          Pad(out, t, sp);
          return;
        }
        case 'q': {
          std::string t = "'";
          AppendQuotedRune(t, neg || mag > 0x10FFFF ? 0xFFFD : static_cast<int32_t>(mag), '\'');
          t += '\'';
          Pad(out, t, sp);
          return;
        }
        case 'U': {
          char buf[32];
          std::snprintf(buf, sizeof buf, "U+%04llX", static_cast<unsigned long long>(mag));
          Pad(out, neg ? std::string("-") + buf : std::string(buf), sp);
          return;
        }
        default:
          BadVerb(out, a, verb);
          return;
      }
    }
    case Kind::Float:
    case Kind::Float32:
      switch (verb) {
        case 'v':
        case 'e':
        case 'E':
        case 'f':
        case 'F':
        case 'g':
        case 'G':
          FormatFloat(out, a, verb == 'F' ? 'f' : verb, sp);
          return;
        default:
          BadVerb(out, a, verb);
          return;
      }
    case Kind::Bool:
      if (verb == 'v' || verb == 't')
        Pad(out, a.b ? "true" : "false", sp);
      else
        BadVerb(out, a, verb);
      return;
    case Kind::Str:
    case Kind::Bytes: {
      if (a.nil) {
        if (verb == 'v' || verb == 's')
          Pad(out, verb == 'v' ? "<nil>" : "%!s(<nil>)", sp);
        else
          BadVerb(out, a, verb);
        return;
      }
      switch (verb) {
        case 'v':
          if (a.kind == Kind::Bytes) {
            Pad(out, gofmt::ValueString(a, plusV), sp);
            return;
          }
          [[fallthrough]];
        case 's':
          Pad(out, TruncateRunes(a.s, sp.prec), sp);
          return;
        case 'q':
          Pad(out, Quote(TruncateRunes(a.s, sp.prec)), sp);
          return;
        case 'x':
          AppendHexText(out, a.s, false, sp);
          return;
        case 'X':
          AppendHexText(out, a.s, true, sp);
          return;
        case 'd':
          if (a.kind == Kind::Bytes) {
            Pad(out, gofmt::ValueString(a, false), sp);
            return;
          }
          [[fallthrough]];
        default:
          BadVerb(out, a, verb);
          return;
      }
    }
    case Kind::Err:
      if (a.nil) {
        if (verb == 'v')
          Pad(out, "<nil>", sp);
        else
          BadVerb(out, a, verb);
        return;
      }
      switch (verb) {
        case 'v':
        case 's':
        case 'w':
          Pad(out, TruncateRunes(a.s, sp.prec), sp);
          return;
        case 'q':
          Pad(out, Quote(a.s), sp);
          return;
        case 'x':
          AppendHexText(out, a.s, false, sp);
          return;
        case 'X':
          AppendHexText(out, a.s, true, sp);
          return;
        default:
          BadVerb(out, a, verb);
          return;
      }
    case Kind::Dur:
      switch (verb) {
        case 'v':
        case 's':
          Pad(out, DurationString(a.i), sp);
          return;
        case 'q':
          Pad(out, Quote(DurationString(a.i)), sp);
          return;
        case 'd':
        case 'x':
        case 'X':
        case 'o':
        case 'b': {
          Arg n = a;
          n.kind = Kind::Int;
          FormatArg(out, n, verb, sp, plusV);
          return;
        }
        default:
          BadVerb(out, a, verb);
          return;
      }
    case Kind::Custom: {
      if (a.render == nullptr) {
        out += "<nil>";
        return;
      }
      std::string t = a.render(a.obj, plusV);
      if (verb == 'q')
        Pad(out, Quote(t), sp);
      else if (verb == 'x')
        AppendHexText(out, t, false, sp);
      else if (verb == 'X')
        AppendHexText(out, t, true, sp);
      else
        Pad(out, t, sp);
      return;
    }
  }
}

}  // namespace

std::string Quote(std::string_view s) {
  std::string out;
  out.reserve(s.size() + 2);
  out += '"';
  for (size_t i = 0; i < s.size();) {
    int32_t cp;
    const size_t n = DecodeRune(s, i, cp);
    if (cp < 0) {
      const auto c = static_cast<unsigned char>(s[i]);
      out += "\\x";
      out += kHexLower[c >> 4];
      out += kHexLower[c & 15];
    } else {
      AppendQuotedRune(out, cp, '"');
    }
    i += n;
  }
  out += '"';
  return out;
}

std::string DurationString(int64_t d) {
  if (d == 0) return "0s";
  const bool neg = d < 0;
  uint64_t u = neg ? 0 - static_cast<uint64_t>(d) : static_cast<uint64_t>(d);
  // Writes v / 10^prec with the fraction's trailing zeros (and a bare point) removed.
  auto frac = [](uint64_t v, int prec, uint64_t& rest) {
    std::string f;
    bool print = false;
    for (int i = 0; i < prec; ++i) {
      const uint64_t digit = v % 10;
      print = print || digit != 0;
      if (print) f.insert(f.begin(), static_cast<char>('0' + digit));
      v /= 10;
    }
    if (print) f.insert(f.begin(), '.');
    rest = v;
    return f;
  };
  std::string out;
  if (u < 1000000000ULL) {
    int prec;
    const char* unit;
    if (u < 1000ULL) {
      out = std::to_string(u) + "ns";
      return neg ? "-" + out : out;
    } else if (u < 1000000ULL) {
      prec = 3, unit = "\xC2\xB5s";
    } else {
      prec = 6, unit = "ms";
    }
    uint64_t rest;
    const std::string f = frac(u, prec, rest);
    out = std::to_string(rest) + f + unit;
  } else {
    uint64_t rest;
    const std::string f = frac(u, 9, rest);
    u = rest;
    out = std::to_string(u % 60) + f + "s";
    u /= 60;
    if (u > 0) {
      out = std::to_string(u % 60) + "m" + out;
      u /= 60;
      if (u > 0) out = std::to_string(u) + "h" + out;
    }
  }
  return neg ? "-" + out : out;
}

namespace gofmt {

std::string RenderMapSorted(std::vector<std::pair<std::string, std::string>> items) {
  std::sort(items.begin(), items.end());
  std::string out = "map[";
  for (size_t i = 0; i < items.size(); ++i) {
    if (i) out += ' ';
    out += items[i].first;
    out += ':';
    out += items[i].second;
  }
  out += ']';
  return out;
}

void AppendValue(std::string& out, const Arg& a, bool plus) {
  if (a.kind == Kind::Bytes) {
    out += '[';
    for (size_t i = 0; i < a.s.size(); ++i) {
      if (i) out += ' ';
      out += std::to_string(static_cast<unsigned char>(a.s[i]));
    }
    out += ']';
    return;
  }
  FormatArg(out, a, 'v', Spec{}, plus);
}

std::string ValueString(const Arg& a, bool plus) {
  std::string s;
  AppendValue(s, a, plus);
  return s;
}

std::string Format(std::string_view f, std::span<const Arg> args) {
  std::string out;
  out.reserve(f.size() + 16 * args.size());
  size_t argi = 0;
  size_t i = 0;
  const size_t n = f.size();
  while (i < n) {
    const size_t pct = f.find('%', i);
    if (pct == std::string_view::npos) {
      out.append(f, i);
      break;
    }
    out.append(f, i, pct - i);
    i = pct + 1;
    Spec sp;
    // flags
    for (; i < n; ++i) {
      const char c = f[i];
      if (c == '-')
        sp.minus = true, sp.zero = false;
      else if (c == '+')
        sp.plus = true;
      else if (c == '#')
        sp.sharp = true;
      else if (c == ' ')
        sp.space = true;
      else if (c == '0')
        sp.zero = !sp.minus;
      else
        break;
    }
    auto number = [&](int& dst) {
      if (i < n && f[i] == '*') {
        ++i;
        if (argi < args.size() && (args[argi].kind == Kind::Int || args[argi].kind == Kind::Uint)) {
          const Arg& a = args[argi++];
          const int64_t v =
              a.kind == Kind::Int ? a.i : static_cast<int64_t>(std::min<uint64_t>(a.u, 1000000));
          if (v < -1000000 || v > 1000000) {
            out += "%!(BADWIDTH)";
            dst = -1;
          } else {
            dst = static_cast<int>(v);
          }
        } else {
          if (argi < args.size()) ++argi;
          out += "%!(BADWIDTH)";
        }
        return;
      }
      int v = -1;
      while (i < n && f[i] >= '0' && f[i] <= '9') {
        v = (v < 0 ? 0 : v) * 10 + (f[i] - '0');
        if (v > 1000000) v = 1000000;
        ++i;
      }
      dst = v;
    };
    number(sp.width);
    if (sp.width < 0 && sp.width != -1) {
      sp.minus = true;
      sp.width = -sp.width;
    }
    if (i < n && f[i] == '.') {
      ++i;
      number(sp.prec);
      if (sp.prec < 0) sp.prec = 0;
    }
    if (i >= n) {
      out += "%!(NOVERB)";
      break;
    }
    // The verb: one code point.
    int32_t cp;
    const size_t vlen = DecodeRune(f, i, cp);
    const std::string_view verbText = f.substr(i, vlen);
    i += vlen;
    if (cp == '%') {
      out += '%';
      continue;
    }
    if (argi >= args.size()) {
      out += "%!";
      out += verbText;
      out += "(MISSING)";
      continue;
    }
    const Arg& a = args[argi++];
    if (vlen != 1) {
      out += "%!";
      out += verbText;
      out += '(';
      out += a.type;
      out += '=';
      AppendValue(out, a, false);
      out += ')';
      continue;
    }
    char verb = static_cast<char>(cp);
    if (verb == 'v' && sp.sharp) {
      // %#v: texts in quotes, byte slices as a literal, other values as %+v.
      sp.sharp = false;
      if (a.kind == Kind::Str && !a.nil) {
        Pad(out, Quote(a.s), sp);
        continue;
      }
      if (a.kind == Kind::Bytes) {
        std::string t = "[]byte{";
        for (size_t k = 0; k < a.s.size(); ++k) {
          if (k) t += ", ";
          t += "0x";
          AppendUnsigned(t, static_cast<unsigned char>(a.s[k]), 16, false);
        }
        t += '}';
        Pad(out, t, sp);
        continue;
      }
      sp.plus = true;
    }
    bool plusV = false;
    if (verb == 'v' && sp.plus) {
      plusV = true;
      sp.plus = false;
    }
    if (verb == 'w') verb = 'v';
    FormatArg(out, a, verb, sp, plusV);
  }
  if (argi < args.size()) {
    out += "%!(EXTRA ";
    for (size_t k = argi; k < args.size(); ++k) {
      if (k > argi) out += ", ";
      if (args[k].nil) {
        out += "<nil>";
        continue;
      }
      out += args[k].type;
      out += '=';
      AppendValue(out, args[k], false);
    }
    out += ')';
  }
  return out;
}

std::string Join(std::span<const Arg> args) {
  std::string out;
  for (size_t k = 0; k < args.size(); ++k) {
    const bool isStr = args[k].kind == Kind::Str && !args[k].nil;
    const bool prevStr = k > 0 && args[k - 1].kind == Kind::Str && !args[k - 1].nil;
    if (k > 0 && !isStr && !prevStr) out += ' ';
    AppendValue(out, args[k], false);
  }
  return out;
}

std::string Fill(std::string_view t, std::span<const Arg> args) {
  std::string out;
  out.reserve(t.size() + 16 * args.size());
  size_t argi = 0;
  for (size_t i = 0; i < t.size(); ++i) {
    const char c = t[i];
    if (c != '%' || i + 1 >= t.size()) {
      out += c;
      continue;
    }
    const char v = t[i + 1];
    if (v == '%') {
      out += '%';
      ++i;
    } else if (v == 's' || v == 'd' || v == 'v') {
      if (argi < args.size()) AppendValue(out, args[argi++], false);
      ++i;
    } else {
      out += c;
    }
  }
  return out;
}

}  // namespace gofmt
}  // namespace utils
