// Context-specific escapers and filters, and the attribute kinds they rely on.
#include <cstdint>
#include <map>

#include "libs/utils/html/html.h"
#include "libs/utils/strings.h"

namespace utils::html {
namespace {

using Sv = std::string_view;
// The name and CSS filters return this in place of a value they refuse. It holds letters only, so
// it reads as a plain word in both places; urlFilter returns its own form with a leading '#'.
const char kFiltered[] = "ZgotmplZ";

// The cast to unsigned char is required: tolower is undefined for negative values other than EOF,
// and bytes from 0x80 up are negative where char is signed.
std::string Lower(Sv s) {
  std::string o(s);
  for (char& c : o) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return o;
}

// Decodes one UTF-8 code point; invalid bytes give U+FFFD of length 1.
uint32_t Rune(Sv s, size_t i, size_t& len) {
  auto b = [&](size_t k) { return static_cast<uint8_t>(s[k]); };
  uint8_t c = b(i);
  len = 1;
  if (c < 0x80) return c;
  // n is the number of continuation bytes the lead byte announces, or 0 when the byte cannot start
  // a sequence.
  size_t n = (c & 0xE0) == 0xC0 ? 1 : (c & 0xF0) == 0xE0 ? 2 : (c & 0xF8) == 0xF0 ? 3 : 0;
  // A sequence cut off by the end of the text counts as invalid. This test also keeps the loop
  // below from reading past s.
  if (!n || i + n >= s.size()) return 0xFFFD;
  // The mask leaves 5, 4 or 3 payload bits for n = 1, 2 or 3. For E4 B8 AD the value grows from
  // 0x4 to 0x138 to 0x4E2D.
  uint32_t cp = c & (0x3F >> n);
  for (size_t k = 1; k <= n; ++k) {
    if ((b(i + k) & 0xC0) != 0x80) return 0xFFFD;
    cp = (cp << 6) | (b(i + k) & 0x3F);
  }
  // len is raised only on success, so after an invalid byte the caller resumes at the very next
  // one. A genuine U+FFFD returns the same value with length 3, which is how JsonString tells them
  // apart.
  len = n + 1;
  return cp;
}

// Replaces bytes/code points by table entries; the callback gives the replacement or null.
template <class F>
std::string Replace(Sv s, F repl) {
  std::string out;
  for (size_t i = 0; i < s.size();) {
    size_t len = 1;
    uint32_t r = Rune(s, i, len);
    if (const char* x = repl(r)) {
      out += x;
    } else {
      // The source bytes are copied, not the decoded value, so invalid UTF-8 passes through
      // unchanged.
      out.append(s.substr(i, len));
    }
    i += len;
  }
  return out;
}

// Returns the replacement, or null to keep the character. Without amp, '&' stays, so entities
// already in the text are not escaped twice. With nospace, the result must also hold up in an
// attribute value without quotes.
const char* HtmlEntity(uint32_t r, bool amp, bool nospace) {
  switch (r) {
    case 0:
      return nospace ? "&#xfffd;" : "\xEF\xBF\xBD";
    case '"':
      return "&#34;";
    case '&':
      return amp ? "&amp;" : nullptr;
    case '\'':
      return "&#39;";
    case '+':
      return "&#43;";
    case '<':
      return "&lt;";
    case '>':
      return "&gt;";
  }
  // White space would end an unquoted attribute value, so it is escaped only in that mode,
  // together with '=' and the backtick.
  if (!nospace) return nullptr;
  switch (r) {
    case '\t':
      return "&#9;";
    case '\n':
      return "&#10;";
    case '\v':
      return "&#11;";
    case '\f':
      return "&#12;";
    case '\r':
      return "&#13;";
    case ' ':
      return "&#32;";
    case '=':
      return "&#61;";
    case '`':
      return "&#96;";
  }
  return nullptr;
}

// Does the work for the HTML escapers below, which differ in the two flags and in what they do
// with text already typed as HTML.
std::string HtmlReplace(Sv s, bool amp, bool nospace) {
  std::string out;
  for (size_t i = 0; i < s.size();) {
    size_t len = 1;
    uint32_t r = Rune(s, i, len);
    if (const char* x = HtmlEntity(r, amp, nospace)) {
      out += x;
    } else if (nospace && ((r >= 0xFDD0 && r <= 0xFDEF) || (r >= 0xFFF0 && r <= 0xFFFF))) {
      // Noncharacters and specials become numeric references. An invalid byte decodes to U+FFFD,
      // falls in this range and becomes "&#xfffd;"; without nospace it is copied as it stands.
      char buf[16];
      std::snprintf(buf, sizeof buf, "&#x%x;", r);
      out += buf;
    } else {
      out.append(s.substr(i, len));
    }
    i += len;
  }
  return out;
}

// Quotes, '<', '>' and '&' become \x escapes, so the result can neither close the literal nor form
// markup in the surrounding page. Null means keep the character.
const char* JsStrEntity(uint32_t r, bool regexp, bool keep_backslash) {
  switch (r) {
    case 0:
      return "\\0";
    case '\t':
      return "\\t";
    case '\n':
      return "\\n";
    case '\v':
      return "\\x0b";
    case '\f':
      return "\\f";
    case '\r':
      return "\\r";
    case '"':
      return "\\x22";
    case '&':
      return "\\x26";
    case '\'':
      return "\\x27";
    case '+':
      return "\\x2b";
    case '<':
      return "\\x3c";
    case '>':
      return "\\x3e";
    case '/':
      return "\\/";
    case '\\':
      // Text that is already the inside of a script string has its own escapes; doubling the
      // backslash would turn its \n into a backslash and an n.
      return keep_backslash ? nullptr : "\\\\";
    case 0x2028:
      return "\\u2028";
    case 0x2029:
      return "\\u2029";
  }
  // The characters below have a meaning only in a regular expression; in an ordinary string they
  // stay as they are.
  if (!regexp) return nullptr;
  switch (r) {
    case '$':
      return "\\$";
    case '(':
      return "\\(";
    case ')':
      return "\\)";
    case '*':
      return "\\*";
    case '-':
      return "\\-";
    case '.':
      return "\\.";
    case '?':
      return "\\?";
    case '[':
      return "\\[";
    case ']':
      return "\\]";
    case '^':
      return "\\^";
    case '{':
      return "\\{";
    case '|':
      return "\\|";
    case '}':
      return "\\}";
  }
  return nullptr;
}

bool IsHex(char c) {
  return std::isxdigit(static_cast<unsigned char>(c)) != 0;
}
// Both directions use this set: DecodeCSS swallows one such character after a hex escape, and
// cssEscaper adds a blank where one would be swallowed.
bool IsCSSSpace(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\f' || c == '\r';
}

void AppendUtf8(std::string& out, uint32_t cp) {
  // The qualification is needed: an unqualified call would find this wrapper and recurse.
  utils::AppendUtf8(out, cp);
}

// Resolves CSS escapes so that cssValueFilter judges the text a browser would see. For example,
// "\41 b" becomes "Ab", the blank being part of the escape.
std::string DecodeCSS(Sv s) {
  std::string out;
  for (size_t i = 0; i < s.size();) {
    if (s[i] != '\\') {
      out.push_back(s[i++]);
      continue;
    }
    ++i;
    // A lone backslash at the end is dropped.
    if (i == s.size()) break;
    // At most six hex digits belong to an escape, so the value is at most 0xFFFFFF and stoul
    // cannot overflow; the check that j moved means it gets at least one digit.
    size_t j = i;
    while (j < s.size() && j - i < 6 && IsHex(s[j])) ++j;
    if (j > i) {
      AppendUtf8(out,
                 static_cast<uint32_t>(std::stoul(std::string(s.substr(i, j - i)), nullptr, 16)));
      // CR LF counts as a single white space character, so both bytes are consumed.
      if (j < s.size() && s[j] == '\r' && j + 1 < s.size() && s[j + 1] == '\n') {
        j += 2;
      } else if (j < s.size() && IsCSSSpace(s[j])) {
        ++j;
      }
      i = j;
    } else {
      // A backslash before anything but a hex digit stands for that character itself, taken as a
      // whole code point.
      size_t len = 1;
      Rune(s, i, len);
      out.append(s.substr(i, len));
      i += len;
    }
  }
  return out;
}

// Works on bytes, so "é" becomes "%c3%a9". With norm the text is treated as a URL whose structure
// must survive; without it, as one component in which reserved characters are encoded too.
std::string UrlProcess(Sv s, bool norm) {
  static const char kHex[] = "0123456789abcdef";
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    bool keep = std::isalnum(c) || c == '-' || c == '.' || c == '_' || c == '~';
    if (!keep && norm) {
      if (Sv("!#$&*+,/:;=?@[]").find(static_cast<char>(c)) != Sv::npos) keep = true;
      // Keeps an existing escape from being encoded twice: "%2F" stays with norm and becomes
      // "%252F" without. A '%' not followed by two hex digits is encoded in both modes.
      if (c == '%' && i + 2 < s.size() && IsHex(s[i + 1]) && IsHex(s[i + 2])) keep = true;
    }
    if (keep) {
      out.push_back(static_cast<char>(c));
    } else {
      out.push_back('%');
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 0xF]);
    }
  }
  return out;
}

// The result includes its quotes, so an empty text gives two quotes. '<', '>' and '&' are escaped
// as well, so that a text such as "</script>" cannot end the script element around it.
std::string JsonString(Sv s) {
  static const char kHex[] = "0123456789abcdef";
  std::string out = "\"";
  for (size_t i = 0; i < s.size();) {
    size_t len = 1;
    uint32_t r = Rune(s, i, len);
    switch (r) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      case '<':
        out += "\\u003c";
        break;
      case '>':
        out += "\\u003e";
        break;
      case '&':
        out += "\\u0026";
        break;
      default:
        if (r < 0x20) {
          out += "\\u00";
          out.push_back(kHex[r >> 4]);
          out.push_back(kHex[r & 0xF]);
        } else if (r == 0xFFFD && len == 1) {
          out += "\\ufffd";
        } else {
          out.append(s.substr(i, len));
        }
    }
    i += len;
  }
  return out + "\"";
}

}  // namespace

// Tells what kind of content an attribute's value holds. The name is lowered and stripped of its
// prefix, then looked up; names not in the table are judged by their spelling, and Plain is the
// last resort.
ContentType attrType(std::string_view name) {
  static const std::map<std::string, ContentType, std::less<>> kMap = [] {
    std::map<std::string, ContentType, std::less<>> m;
    m["style"] = ContentType::CSS;
    m["srcdoc"] = ContentType::HTML;
    for (const char* n :
         {"action", "archive", "background", "cite", "classid", "codebase", "data", "formaction",
          "href", "icon", "longdesc", "manifest", "poster", "profile", "src", "usemap", "xmlns"})
      m[n] = ContentType::URL;
    for (const char* n :
         {"accept-charset", "async",          "challenge",  "charset", "content",
          "crossorigin",    "defer",          "enctype",    "form",    "formenctype",
          "formmethod",     "formnovalidate", "http-equiv", "keytype", "language",
          "method",         "novalidate",     "pattern",    "rel",     "sandbox",
          "type",           "value"})
      m[n] = ContentType::Unsafe;
    for (const char* n : {"accept",
                          "alt",
                          "autocomplete",
                          "autofocus",
                          "autoplay",
                          "border",
                          "checked",
                          "class",
                          "cols",
                          "colspan",
                          "contenteditable",
                          "contextmenu",
                          "controls",
                          "coords",
                          "datetime",
                          "default",
                          "dir",
                          "dirname",
                          "disabled",
                          "draggable",
                          "dropzone",
                          "for",
                          "formtarget",
                          "headers",
                          "height",
                          "hidden",
                          "high",
                          "hreflang",
                          "id",
                          "ismap",
                          "kind",
                          "label",
                          "lang",
                          "list",
                          "loop",
                          "low",
                          "max",
                          "maxlength",
                          "media",
                          "mediagroup",
                          "min",
                          "multiple",
                          "name",
                          "open",
                          "optimum",
                          "placeholder",
                          "preload",
                          "pubdate",
                          "radiogroup",
                          "readonly",
                          "required",
                          "reversed",
                          "rows",
                          "rowspan",
                          "spellcheck",
                          "scope",
                          "scoped",
                          "seamless",
                          "selected",
                          "shape",
                          "size",
                          "sizes",
                          "span",
                          "srclang",
                          "start",
                          "step",
                          "tabindex",
                          "target",
                          "title",
                          "width",
                          "wrap"})
      m[n] = ContentType::Plain;
    return m;
  }();
  std::string n = Lower(name);
  // A custom attribute is judged by the rest of its name, so "data-href" is treated as a URL like
  // "href".
  if (n.rfind("data-", 0) == 0) {
    n = n.substr(5);
  } else if (auto colon = n.find(':'); colon != std::string::npos) {
    // Namespace declarations hold URLs whatever follows the colon. Other prefixes are dropped, so
    // "xlink:href" is looked up as "href".
    if (n.substr(0, colon) == "xmlns") return ContentType::URL;
    n = n.substr(colon + 1);
  }
  if (auto it = kMap.find(n); it != kMap.end()) return it->second;
  // The table comes first, so these guesses apply only to unlisted names. Any name starting with
  // "on" is taken for an event handler, which holds script.
  if (n.rfind("on", 0) == 0) return ContentType::JS;
  if (n.find("src") != std::string::npos || n.find("uri") != std::string::npos ||
      n.find("url") != std::string::npos)
    return ContentType::URL;
  return ContentType::Plain;
}

// Text typed as HTML is markup meant to be kept, so it is returned unchanged.
std::string htmlEscaper(const Value& v) {
  if (v.type == ContentType::HTML) return v.text;
  return HtmlReplace(v.text, true, false);
}
// Even HTML text has its angle brackets escaped here, and only '&' is left alone: "<b>&amp;" gives
// "&lt;b&gt;&amp;".
std::string rcdataEscaper(const Value& v) {
  return HtmlReplace(v.text, v.type != ContentType::HTML, false);
}
// Tags have no place in an attribute value, so HTML text goes through StripTags first; its
// entities are then kept.
std::string attrEscaper(const Value& v) {
  if (v.type == ContentType::HTML) return HtmlReplace(StripTags(v.text), false, false);
  return HtmlReplace(v.text, true, false);
}
std::string htmlNospaceEscaper(const Value& v) {
  if (v.type == ContentType::HTML) return HtmlReplace(StripTags(v.text), false, true);
  return HtmlReplace(v.text, true, true);
}
// Values placed in comments are dropped altogether.
std::string commentEscaper(const Value&) {
  return "";
}

// Accepts only names whose value needs no special treatment. "Title" gives "title", while "href"
// and "onclick" are refused because their values would need URL or script escaping.
std::string htmlNameFilter(const Value& v) {
  if (v.type == ContentType::HTMLAttr) return v.text;
  std::string s = Lower(v.text);
  if (s.empty() || attrType(s) != ContentType::Plain) return kFiltered;
  // This also refuses hyphens, so "data-x" fails although attrType calls it Plain.
  for (char c : s) {
    if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'))) return kFiltered;
  }
  return s;
}

std::string cssEscaper(const Value& v) {
  const std::string& s = v.text;
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    const char* rep = nullptr;
    switch (s[i]) {
      case 0:
        rep = "\\0";
        break;
      case '\t':
        rep = "\\9";
        break;
      case '\n':
        rep = "\\a";
        break;
      case '\f':
        rep = "\\c";
        break;
      case '\r':
        rep = "\\d";
        break;
      case '"':
        rep = "\\22";
        break;
      case '&':
        rep = "\\26";
        break;
      case '\'':
        rep = "\\27";
        break;
      case '(':
        rep = "\\28";
        break;
      case ')':
        rep = "\\29";
        break;
      case '+':
        rep = "\\2b";
        break;
      case '/':
        rep = "\\2f";
        break;
      case ':':
        rep = "\\3a";
        break;
      case ';':
        rep = "\\3b";
        break;
      case '<':
        rep = "\\3c";
        break;
      case '>':
        rep = "\\3e";
        break;
      case '\\':
        rep = "\\\\";
        break;
      case '{':
        rep = "\\7b";
        break;
      case '}':
        rep = "\\7d";
        break;
    }
    if (!rep) {
      out.push_back(s[i]);
      continue;
    }
    out += rep;
    // A hex escape runs on through following hex digits and swallows one white space, so a blank
    // must end it: "<a" becomes "\3c a", since "\3ca" would be another character. At the end of
    // the value the next character is unknown, so the blank is added there too. An escaped
    // backslash is not a hex escape and needs none.
    if (s[i] != '\\' && (i + 1 == s.size() || IsHex(s[i + 1]) || IsCSSSpace(s[i + 1])))
      out.push_back(' ');
  }
  return out;
}

std::string cssValueFilter(const Value& v) {
  if (v.type == ContentType::CSS) return v.text;
  // Decoding comes first so that an escape cannot hide a refused word or character: "\65xpression"
  // decodes to "expression".
  std::string d = DecodeCSS(v.text);
  std::string id;
  for (size_t i = 0; i < d.size(); ++i) {
    char c = d[i];
    switch (c) {
      case 0:
      case '"':
      case '\'':
      case '(':
      case ')':
      case '/':
      case ';':
      case '@':
      case '[':
      case '\\':
      case ']':
      case '`':
      case '{':
      case '}':
        return kFiltered;
      case '-':
        // A single hyphen is fine, as in "-moz", but two in a row are refused.
        if (i != 0 && d[i - 1] == '-') return kFiltered;
        break;
    }
    // id collects only letters, digits and underscores in lower case, so words split by blanks or
    // hyphens are still found: "-moz-binding" gives "mozbinding".
    if (std::isalnum(static_cast<unsigned char>(c)) || c == '_') {
      id.push_back(static_cast<char>(std::tolower(static_cast<unsigned char>(c))));
    }
  }
  if (id.find("expression") != std::string::npos || id.find("mozbinding") != std::string::npos) {
    return kFiltered;
  }
  // The decoded text is returned, so what was checked is exactly what is written.
  return d;
}

std::string jsValEscaper(const Value& v) {
  if (v.type == ContentType::JS) return v.text;
  // The text is already escaped as the inside of a string and lacks only its quotes.
  if (v.type == ContentType::JSStr) return "\"" + v.text + "\"";
  std::string enc = JsonString(v.text);
  if (enc.empty()) return " null ";
  std::string out;
  auto ident = [](char c) {
    return std::isalnum(static_cast<unsigned char>(c)) || c == '$' || c == '_';
  };
  if (ident(enc.front())) out.push_back(' ');
  out += enc;
  if (ident(enc.back())) out.push_back(' ');
  // U+2028 and U+2029 end lines in script.
  std::string res;
  // JsonString copies these two separators unchanged, so they are replaced here. Each takes three
  // bytes: i moves by two in the body and by one in the loop header. compare shortens its range
  // near the end, so it does not read past out.
  for (size_t i = 0; i < out.size(); ++i) {
    if (out.compare(i, 3, "\xE2\x80\xA8") == 0) {
      res += "\\u2028", i += 2;
    } else if (out.compare(i, 3, "\xE2\x80\xA9") == 0) {
      res += "\\u2029", i += 2;
    } else {
      res.push_back(out[i]);
    }
  }
  return res;
}

// Gives only the inside of a string literal; the quotes must come from the surrounding script,
// unlike with jsValEscaper.
std::string jsStrEscaper(const Value& v) {
  bool keep = v.type == ContentType::JSStr;
  return Replace(v.text, [&](uint32_t r) { return JsStrEntity(r, false, keep); });
}

std::string jsRegexpEscaper(const Value& v) {
  std::string s = Replace(v.text, [](uint32_t r) { return JsStrEntity(r, true, false); });
  // An empty pattern between two slashes would read as the start of a line comment, so an empty
  // group that matches the same is used.
  return s.empty() ? "(?:)" : s;
}

// Checks only the scheme and escapes nothing; encoding is left to urlEscaper or urlNormalizer.
std::string urlFilter(const Value& v) {
  if (v.type == ContentType::URL) return v.text;
  const std::string& s = v.text;
  size_t colon = s.find(':');
  // A colon after a slash belongs to the path, so "a/b:c" passes as relative. Without any slash,
  // find gives npos, which is greater than colon, so "javascript:x" is still checked.
  if (colon != std::string::npos && s.find('/') > colon) {
    std::string scheme = Lower(s.substr(0, colon));
    if (scheme != "http" && scheme != "https" && scheme != "mailto") return "#ZgotmplZ";
  }
  return s;
}

// A value typed as URL keeps its reserved characters and existing escapes; other text is encoded
// as one component.
std::string urlEscaper(const Value& v) {
  return UrlProcess(v.text, v.type == ContentType::URL);
}
std::string urlNormalizer(const Value& v) {
  return UrlProcess(v.text, true);
}

// Built on the first call and kept until the program ends, so callers may hold on to the
// reference. A new escaper must be entered here to be found by name.
const std::map<std::string, Escaper, std::less<>>& FuncMap() {
  static const std::map<std::string, Escaper, std::less<>> m = {
      {"htmlEscaper", &htmlEscaper},         {"rcdataEscaper", &rcdataEscaper},
      {"attrEscaper", &attrEscaper},         {"htmlNospaceEscaper", &htmlNospaceEscaper},
      {"commentEscaper", &commentEscaper},   {"htmlNameFilter", &htmlNameFilter},
      {"cssEscaper", &cssEscaper},           {"cssValueFilter", &cssValueFilter},
      {"jsValEscaper", &jsValEscaper},       {"jsStrEscaper", &jsStrEscaper},
      {"jsRegexpEscaper", &jsRegexpEscaper}, {"urlFilter", &urlFilter},
      {"urlEscaper", &urlEscaper},           {"urlNormalizer", &urlNormalizer},
  };
  return m;
}

}  // namespace utils::html
