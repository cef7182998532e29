// The context scanner behind StripTags.
#include <algorithm>
#include <cstdint>
#include <map>
#include <memory>
#include <set>

#include "libs/utils/gofmt.h"
#include "libs/utils/html/html.h"

namespace utils::html {
namespace {

// StripTags copies bytes out only from steps that start in stateText or stateRCDATA; bytes read in
// another state are dropped. stateError absorbs the rest of the input.
enum State : uint8_t {
  stateText,
  stateTag,
  stateAttrName,
  stateAfterName,
  stateBeforeValue,
  stateHTMLCmt,
  stateRCDATA,
  stateAttr,
  stateURL,
  stateJS,
  stateJSDqStr,
  stateJSSqStr,
  stateJSRegexp,
  stateJSBlockCmt,
  stateJSLineCmt,
  stateCSS,
  stateCSSDqStr,
  stateCSSSqStr,
  stateCSSDqURL,
  stateCSSSqURL,
  stateCSSURL,
  stateCSSBlockCmt,
  stateCSSLineCmt,
  stateError,
};
// The values index kDelimEnds, so the order here and there must match. Anything but delimNone
// means the scan is inside an attribute value.
enum Delim : uint8_t { delimNone, delimDoubleQuote, delimSingleQuote, delimSpaceOrTagEnd };
enum UrlPart : uint8_t { urlPartNone, urlPartPreQuery, urlPartQueryOrFrag, urlPartUnknown };
enum JsCtx : uint8_t { jsCtxRegexp, jsCtxDivOp, jsCtxUnknown };
// The values index kAttrStartStates.
enum Attr : uint8_t { attrNone, attrScript, attrStyle, attrURL };
// The values index both kSpecialTagEndMarkers and kElementContentType; a new element needs an
// entry at the same position in each.
enum Element : uint8_t { elementNone, elementScript, elementStyle, elementTextarea, elementTitle };
enum ErrorCode {
  OK,
  ErrAmbigContext,
  ErrBadHTML,
  ErrBranchEnd,
  ErrEndContext,
  ErrNoSuchTemplate,
  ErrOutputContext,
  ErrPartialCharset,
  ErrPartialEscape,
  ErrRangeLoopReentry,
  ErrSlashAmbig
};

struct Error {
  ErrorCode code = OK;
  std::string Name;
  int Line = 0;
  std::string Description;
};

// What the scanner remembers between steps. The defaults describe ordinary text outside any tag,
// so context{} serves as the reset after a comment or a raw-text element. Copies share err.
struct context {
  State state = stateText;
  Delim delim = delimNone;
  UrlPart urlPart = urlPartNone;
  JsCtx jsCtx = jsCtxRegexp;
  Attr attr = attrNone;
  Element element = elementNone;
  std::shared_ptr<Error> err;
};

using Sv = std::string_view;
// n counts the bytes consumed from the start of the view passed in, not from the start of the
// whole input. It can be 0 when only the context changes, as tBeforeValue does for an unquoted
// value.
struct Step {
  context c;
  size_t n;
};

context ErrCtx(ErrorCode code, std::string desc) {
  context c;
  c.state = stateError;
  c.err = std::make_shared<Error>(Error{code, "", 0, std::move(desc)});
  return c;
}

const char* const kDelimEnds[] = {"", "\"", "'", " \t\n\f\r>"};
// Kept in lower case because tSpecialTagEnd searches a lower-cased copy. The closing > is left
// out, so white space may follow the name.
const char* const kSpecialTagEndMarkers[] = {"", "</script", "</style", "</textarea", "</title"};
const State kElementContentType[] = {stateText, stateJS, stateCSS, stateRCDATA, stateRCDATA};
const State kAttrStartStates[] = {stateAttr, stateJS, stateCSS, stateURL};

bool IsWS(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\f' || c == '\r';
}
bool Alpha(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}
bool AlNum(char c) {
  return Alpha(c) || (c >= '0' && c <= '9');
}
std::string Lower(Sv s) {
  std::string o(s);
  // Each byte maps to one byte, so an offset found in the copy also fits the original. The
  // unsigned cast is needed because tolower is undefined for negative char values other than EOF.
  for (char& c : o) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return o;
}
size_t EatWS(Sv s, size_t i) {
  while (i < s.size() && IsWS(s[i])) ++i;
  return i;
}
size_t IndexAny(Sv s, Sv set) {
  return s.find_first_of(set);
}

Element ElementByName(Sv name) {
  static const std::map<std::string, Element, std::less<>> m = {{"script", elementScript},
                                                                {"style", elementStyle},
                                                                {"textarea", elementTextarea},
                                                                {"title", elementTitle}};
  auto it = m.find(Lower(name));
  return it == m.end() ? elementNone : it->second;
}

// Returns the end of the name and its element, or i itself when no letter stands there, which
// callers take as "not a tag".
std::pair<size_t, Element> EatTagName(Sv s, size_t i) {
  if (i == s.size() || !Alpha(s[i])) return {i, elementNone};
  size_t j = i + 1;
  while (j < s.size()) {
    char x = s[j];
    if (AlNum(x)) {
      ++j;
      continue;
    }
    // A colon or hyphen counts only when a letter or digit follows: a-1 is read whole, while a-
    // stops after the a.
    if ((x == ':' || x == '-') && j + 1 < s.size() && AlNum(s[j + 1])) {
      j += 2;
      continue;
    }
    break;
  }
  return {j, ElementByName(s.substr(i, j - i))};
}

// (end of the name, or npos with the error context set).
size_t EatAttrName(Sv s, size_t i, context& err) {
  // The result equals i when the first byte already ends the name, and tTag treats that as a
  // fault. A slash is an ordinary name byte, so in a self-closing br tag it is read as an
  // attribute called "/".
  for (size_t j = i; j < s.size(); ++j) {
    switch (s[j]) {
      case ' ':
      case '\t':
      case '\n':
      case '\f':
      case '\r':
      case '=':
      case '>':
        return j;
      case '\'':
      case '"':
      case '<':
        err =
            ErrCtx(ErrBadHTML, ::utils::Sprintf("%q in attribute name: %.32q", s.substr(j, 1), s));
        return Sv::npos;
      default:
        break;
    }
  }
  return s.size();
}

Attr AttrKind(Sv name) {
  switch (attrType(name)) {
    case ContentType::CSS:
      return attrStyle;
    case ContentType::JS:
      return attrScript;
    case ContentType::URL:
      return attrURL;
    default:
      return attrNone;
  }
}

// Looks for a < that really opens a tag or comment. One that doesn't, as in "I <3 Ponies!", is
// skipped and the search goes on behind it, so it stays text.
Step tText(const context& c, Sv s) {
  size_t k = 0;
  for (;;) {
    size_t i = s.find('<', k);
    if (i == Sv::npos || i + 1 == s.size()) return {c, s.size()};
    if (s.substr(i, 4) == "<!--") {
      context d;
      d.state = stateHTMLCmt;
      return {d, i + 4};
    }
    ++i;
    bool end = false;
    if (s[i] == '/') {
      if (i + 1 == s.size()) return {c, s.size()};
      end = true;
      ++i;
    }
    auto [j, e] = EatTagName(s, i);
    if (j != i) {
      context d;
      d.state = stateTag;
      // An end tag carries no element; otherwise the > after an end tag would open raw-text
      // content again.
      d.element = end ? elementNone : e;
      return {d, j};
    }
    k = j;
  }
}

Step tTag(const context& c, Sv s) {
  size_t i = EatWS(s, 0);
  if (i == s.size()) return {c, s.size()};
  if (s[i] == '>') {
    context d;
    // The > ends the tag, and the element decides how the content is read. It stays in the context
    // because StripTags and tSpecialTagEnd need it to find the matching end tag.
    d.state = kElementContentType[c.element];
    d.element = c.element;
    return {d, i + 1};
  }
  context err;
  size_t j = EatAttrName(s, i, err);
  if (j == Sv::npos) return {err, s.size()};
  if (i == j) {
    return {
        ErrCtx(ErrBadHTML, ::utils::Sprintf("expected space, attr name, or end of tag, but got %q",
                                            s.substr(i))),
        s.size()};
  }
  context d;
  // A name that touches the end of the input may be incomplete, so stateAttrName lets tAttrName
  // carry on with it.
  d.state = j == s.size() ? stateAttrName : stateAfterName;
  d.element = c.element;
  d.attr = AttrKind(s.substr(i, j - i));
  return {d, j};
}

Step tAttrName(const context& c, Sv s) {
  context err;
  size_t i = EatAttrName(s, 0, err);
  if (i == Sv::npos) return {err, s.size()};
  context d = c;
  if (i != s.size()) d.state = stateAfterName;
  return {d, i};
}

Step tAfterName(const context& c, Sv s) {
  size_t i = EatWS(s, 0);
  context d = c;
  if (i == s.size()) return {c, s.size()};
  // No equals sign means an attribute without a value. Nothing past the white space is consumed,
  // so tTag sees the next name or the > itself.
  if (s[i] != '=') {
    d.state = stateTag;
    return {d, i};
  }
  d.state = stateBeforeValue;
  return {d, i + 1};
}

// Chooses the delimiter and consumes an opening quote. From here on delim is set, and StripTags
// jumps to the end of the value instead of calling a transition function.
Step tBeforeValue(const context& c, Sv s) {
  size_t i = EatWS(s, 0);
  if (i == s.size()) return {c, s.size()};
  Delim delim = delimSpaceOrTagEnd;
  if (s[i] == '\'') {
    delim = delimSingleQuote;
    ++i;
  } else if (s[i] == '"') {
    delim = delimDoubleQuote;
    ++i;
  }
  context d = c;
  d.state = kAttrStartStates[c.attr];
  d.delim = delim;
  // The kind has done its work in picking the start state and must not leak into the next
  // attribute.
  d.attr = attrNone;
  return {d, i};
}

Step tHTMLCmt(const context& c, Sv s) {
  size_t i = s.find("-->");
  if (i != Sv::npos) return {context{}, i + 3};
  return {c, s.size()};
}

Step tSpecialTagEnd(const context& c, Sv s) {
  if (c.element != elementNone) {
    std::string low = Lower(s);
    size_t i = low.find(kSpecialTagEndMarkers[c.element]);
    // Stops in front of the marker rather than behind it, so tText then reads the end tag like any
    // other tag.
    if (i != std::string::npos) return {context{}, i};
  }
  return {c, s.size()};
}

Step tAttr(const context& c, Sv s) {
  return {c, s.size()};
}

// Moves urlPart forward only: "/a" takes it from none to pre-query, and a later "?b" to query or
// fragment, where it stays. White space alone leaves it at none.
Step tURL(const context& c, Sv s) {
  context d = c;
  if (IndexAny(s, "#?") != Sv::npos) {
    d.urlPart = urlPartQueryOrFrag;
  } else if (EatWS(s, 0) != s.size() && c.urlPart == urlPartNone) {
    d.urlPart = urlPartPreQuery;
  }
  return {d, s.size()};
}

// Trailing white space of script, U+2028 and U+2029 included.
Sv TrimJSSpace(Sv s) {
  for (;;) {
    if (!s.empty() && IsWS(s.back())) {
      s.remove_suffix(1);
    } else if (s.size() >= 3 && (s.substr(s.size() - 3) == "\xE2\x80\xA8" ||
                                 s.substr(s.size() - 3) == "\xE2\x80\xA9")) {
      s.remove_suffix(3);
    } else {
      return s;
    }
  }
}

// Decides from the last token whether a following slash would start a regexp or divide. Input of
// white space alone keeps the preceding answer.
JsCtx NextJSCtx(Sv s, JsCtx preceding) {
  s = TrimJSSpace(s);
  if (s.empty()) return preceding;
  char c = s.back();
  size_t n = s.size();
  if (c == '+' || c == '-') {
    // Counts the run of equal signs. "x++" has two, a postfix operator, so a slash divides; "x+"
    // has one, a binary operator, so a regexp may follow.
    size_t start = n - 1;
    while (start > 0 && s[start - 1] == c) --start;
    return (n - start) % 2 == 1 ? jsCtxRegexp : jsCtxDivOp;
  }
  if (c == '.') {
    if (n != 1 && s[n - 2] >= '0' && s[n - 2] <= '9') return jsCtxDivOp;
    return jsCtxRegexp;
  }
  if (Sv("!%&(*,:;<=>?[^{|}~").find(c) != Sv::npos) return jsCtxRegexp;
  // Takes the trailing identifier: after "return" a regexp may follow, after "returned" a slash
  // divides. A closing parenthesis or bracket gives an empty word, which isn't a keyword and so
  // means division.
  size_t j = n;
  while (j > 0 && (AlNum(s[j - 1]) || s[j - 1] == '$' || s[j - 1] == '_')) --j;
  static const std::set<std::string, std::less<>> kw = {
      "break", "case",       "continue", "delete", "do",  "else",   "finally",
      "in",    "instanceof", "return",   "throw",  "try", "typeof", "void"};
  return kw.count(s.substr(j)) ? jsCtxRegexp : jsCtxDivOp;
}

Step tJS(const context& c, Sv s) {
  context d = c;
  size_t i = IndexAny(s, "\"'/");
  if (i == Sv::npos) {
    d.jsCtx = NextJSCtx(s, c.jsCtx);
    return {d, s.size()};
  }
  // Only the code before the quote or slash counts. In the comment states this value is kept, so
  // code after a comment is judged by what stood before it.
  d.jsCtx = NextJSCtx(s.substr(0, i), c.jsCtx);
  switch (s[i]) {
    case '"':
      d.state = stateJSDqStr, d.jsCtx = jsCtxRegexp;
      break;
    case '\'':
      d.state = stateJSSqStr, d.jsCtx = jsCtxRegexp;
      break;
    case '/':
      if (i + 1 < s.size() && s[i + 1] == '/') {
        d.state = stateJSLineCmt, ++i;
      } else if (i + 1 < s.size() && s[i + 1] == '*') {
        d.state = stateJSBlockCmt, ++i;
      } else if (d.jsCtx == jsCtxRegexp) {
        d.state = stateJSRegexp;
      } else if (d.jsCtx == jsCtxDivOp) {
        // After a division sign an operand is due, so the next slash would start a regexp.
        d.jsCtx = jsCtxRegexp;
      } else {
        return {
            ErrCtx(ErrSlashAmbig,
                   ::utils::Sprintf("'/' could start a division or regexp: %.32q", s.substr(i))),
            s.size()};
      }
      break;
  }
  return {d, i + 1};
}

Step tJSDelimited(const context& c, Sv s) {
  Sv specials = c.state == stateJSSqStr    ? Sv("\\'")
                : c.state == stateJSRegexp ? Sv("\\/[]")
                                           : Sv("\\\"");
  size_t k = 0;
  // A slash inside a character class doesn't end a regexp: in "[/]/" only the last slash closes
  // it. For strings the brackets aren't among the specials, so this stays false.
  bool in_charset = false;
  for (;;) {
    size_t i = s.find_first_of(specials, k);
    if (i == Sv::npos) break;
    switch (s[i]) {
      case '\\':
        // Steps over the escaped byte, so an escaped quote can't close the string. A backslash at
        // the very end has nothing to escape and is an error.
        ++i;
        if (i == s.size()) {
          return {ErrCtx(ErrPartialEscape,
                         ::utils::Sprintf("unfinished escape sequence in JS string: %q", s)),
                  s.size()};
        }
        break;
      case '[':
        in_charset = true;
        break;
      case ']':
        in_charset = false;
        break;
      default:
        if (!in_charset) {
          context d = c;
          d.state = stateJS;
          // A finished string or regexp is an operand, so a slash right after it divides.
          d.jsCtx = jsCtxDivOp;
          return {d, i + 1};
        }
    }
    k = i + 1;
  }
  if (in_charset) {
    return {ErrCtx(ErrPartialCharset, ::utils::Sprintf("unfinished JS regexp charset: %q", s)),
            s.size()};
  }
  return {c, s.size()};
}

Step tBlockCmt(const context& c, Sv s) {
  size_t i = s.find("*/");
  if (i == Sv::npos) return {c, s.size()};
  context d = c;
  d.state = c.state == stateJSBlockCmt ? stateJS : stateCSS;
  return {d, i + 2};
}

Step tLineCmt(const context& c, Sv s) {
  size_t i = Sv::npos;
  if (c.state == stateJSLineCmt) {
    // npos is the largest size_t, so std::min ignores terminators that don't occur.
    for (Sv t : {Sv("\n"), Sv("\r"), Sv("\xE2\x80\xA8"), Sv("\xE2\x80\xA9")})
      i = std::min(i, s.find(t));
  } else {
    i = IndexAny(s, "\n\f\r");
  }
  if (i == Sv::npos) return {c, s.size()};
  context d = c;
  d.state = c.state == stateJSLineCmt ? stateJS : stateCSS;
  // The terminator isn't consumed; the code state reads it as white space.
  return {d, i};
}

bool IsCSSNmchar(unsigned char r) {
  return AlNum(static_cast<char>(r)) || r == '-' || r == '_' || r >= 0x80;
}

// Matches kw as a whole word at the end of b in any letter case: "a URL" ends with url, "myurl"
// doesn't. kw must be given in lower case.
bool EndsWithCSSKeyword(Sv b, Sv kw) {
  if (b.size() < kw.size()) return false;
  size_t i = b.size() - kw.size();
  if (i != 0 && IsCSSNmchar(static_cast<unsigned char>(b[i - 1]))) return false;
  return Lower(b.substr(i)) == kw;
}

Step tCSS(const context& c, Sv s) {
  size_t k = 0;
  for (;;) {
    size_t i = s.find_first_of("(\"'/", k);
    if (i == Sv::npos) return {c, s.size()};
    context d = c;
    switch (s[i]) {
      case '(': {
        // White space between url and the parenthesis is ignored for the match.
        Sv p = s.substr(0, i);
        while (!p.empty() && IsWS(p.back())) p.remove_suffix(1);
        if (EndsWithCSSKeyword(p, "url")) {
          size_t j = EatWS(s, i + 1);
          if (j != s.size() && s[j] == '"') {
            d.state = stateCSSDqURL;
            return {d, j + 1};
          }
          if (j != s.size() && s[j] == '\'') {
            d.state = stateCSSSqURL;
            return {d, j + 1};
          }
          d.state = stateCSSURL;
          return {d, j};
        }
        break;
      }
      case '/':
        if (i + 1 < s.size()) {
          if (s[i + 1] == '/') {
            d.state = stateCSSLineCmt;
            return {d, i + 2};
          }
          if (s[i + 1] == '*') {
            d.state = stateCSSBlockCmt;
            return {d, i + 2};
          }
        }
        break;
      case '"':
        d.state = stateCSSDqStr;
        return {d, i + 1};
      case '\'':
        d.state = stateCSSSqStr;
        return {d, i + 1};
    }
    // A parenthesis not preceded by url, or a lone slash, changes nothing, so the search resumes
    // behind it.
    k = i + 1;
  }
}

// Handles quoted strings, quoted URLs and bare URLs alike, differing only in the bytes that end
// them, and lets tURL follow urlPart along the way.
Step tCSSStr(const context& c, Sv s) {
  Sv end_and_esc;
  switch (c.state) {
    case stateCSSDqStr:
    case stateCSSDqURL:
      end_and_esc = "\\\"";
      break;
    case stateCSSSqStr:
    case stateCSSSqURL:
      end_and_esc = "\\'";
      break;
    default:
      end_and_esc = "\\\t\n\f\r )";
      break;
  }
  context d = c;
  size_t k = 0;
  for (;;) {
    size_t i = s.find_first_of(end_and_esc, k);
    if (i == Sv::npos) {
      Step st = tURL(d, s.substr(k));
      return {st.c, k + st.n};
    }
    if (s[i] == '\\') {
      ++i;
      if (i == s.size()) {
        return {ErrCtx(ErrPartialEscape,
                       ::utils::Sprintf("unfinished escape sequence in CSS string: %q", s)),
                s.size()};
      }
    } else {
      d.state = stateCSS;
      return {d, i + 1};
    }
    // The slice includes the escaped byte, so a ? or # seen so far is recorded before the search
    // resumes.
    d = tURL(d, s.substr(0, i + 1)).c;
    k = i + 1;
  }
}

// st is passed apart from c because StripTags may replace it for one step while c.state keeps the
// real state.
Step Transition(State st, const context& c, Sv s) {
  switch (st) {
    case stateText:
      return tText(c, s);
    case stateTag:
      return tTag(c, s);
    case stateAttrName:
      return tAttrName(c, s);
    case stateAfterName:
      return tAfterName(c, s);
    case stateBeforeValue:
      return tBeforeValue(c, s);
    case stateHTMLCmt:
      return tHTMLCmt(c, s);
    case stateRCDATA:
      return tSpecialTagEnd(c, s);
    case stateAttr:
      return tAttr(c, s);
    case stateURL:
      return tURL(c, s);
    case stateJS:
      return tJS(c, s);
    case stateJSDqStr:
    case stateJSSqStr:
    case stateJSRegexp:
      return tJSDelimited(c, s);
    case stateJSBlockCmt:
    case stateCSSBlockCmt:
      return tBlockCmt(c, s);
    case stateJSLineCmt:
    case stateCSSLineCmt:
      return tLineCmt(c, s);
    case stateCSS:
      return tCSS(c, s);
    case stateCSSDqStr:
    case stateCSSSqStr:
    case stateCSSDqURL:
    case stateCSSSqURL:
    case stateCSSURL:
      return tCSSStr(c, s);
    case stateError:
      return {c, s.size()};
  }
  return {c, s.size()};
}

}  // namespace

// Each step either runs a transition or, inside an attribute value, jumps to its delimiter. Text
// is copied out as the steps pass over it, and the loop ends when the input is used up or a value
// has no end.
std::string StripTags(std::string_view html) {
  std::string out;
  context c;
  size_t i = 0;
  bool all_text = true;
  const size_t n = html.size();
  while (i != n) {
    if (c.delim == delimNone) {
      State st = c.state;
      // Raw-text content is searched only for its end tag, so quotes or comments in a script don't
      // matter. The states inside a tag are exempt, since the element is already set while the
      // attributes of its start tag are read.
      if (c.element != elementNone && st != stateTag && st != stateAttrName &&
          st != stateAfterName && st != stateBeforeValue && st != stateAttr) {
        st = stateRCDATA;
      }
      Step step = Transition(st, c, html.substr(i));
      size_t i1 = i + step.n;
      // Tests c.state, not st: a script body runs as stateRCDATA but its context still says
      // stateJS, so it isn't copied.
      if (c.state == stateText || c.state == stateRCDATA) {
        size_t j = i1;
        if (step.c.state != c.state) {
          // When text gives way to a tag or comment, the step has already consumed its opening.
          // Walking back to the last < cuts that off: for "a<b>" the step ends at 3 and j falls
          // back to 1, leaving "a".
          for (size_t j1 = j; j1 > i; --j1) {
            if (html[j1 - 1] == '<') {
              j = j1 - 1;
              break;
            }
          }
        }
        out.append(html.substr(i, j - i));
      } else {
        all_text = false;
      }
      c = step.c;
      i = i1;
      continue;
    }
    size_t rel = html.substr(i).find_first_of(kDelimEnds[c.delim]);
    if (rel == Sv::npos) break;
    size_t i1 = i + rel;
    // A closing quote is consumed, but the white space or > after an unquoted value is left for
    // tTag, which needs the > to end the tag.
    if (c.delim != delimSpaceOrTagEnd) ++i1;
    context d;
    d.state = stateTag;
    // The element must outlive the value, or a textarea with attributes would have its content
    // read as ordinary text.
    d.element = c.element;
    c = d;
    i = i1;
  }
  // Every step started in text, so the input goes back unchanged.
  if (all_text) return std::string(html);
  // After an unclosed value the context is in a value state, so the remainder isn't added.
  if (c.state == stateText || c.state == stateRCDATA) out.append(html.substr(i));
  return out;
}

}  // namespace utils::html
