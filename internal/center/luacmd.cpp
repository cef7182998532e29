// DecodeLuaCmd: the call form NAME(args) and the assignment form ip=addr.
#include "internal/center/luacmd.h"

#include <cctype>

namespace brisend::center {
namespace {

// Tab through carriage return is the unbroken ASCII run 9 to 13, so line ends count as blanks too.
bool isSpace(char c) {
  return c == ' ' || (c >= '\t' && c <= '\r');
}

std::string_view trimSet(std::string_view s, std::string_view set) {
  while (!s.empty() && set.find(s.front()) != std::string_view::npos) s.remove_prefix(1);
  while (!s.empty() && set.find(s.back()) != std::string_view::npos) s.remove_suffix(1);
  return s;
}

std::string_view trimSpace(std::string_view s) {
  while (!s.empty() && isSpace(s.front())) s.remove_prefix(1);
  while (!s.empty() && isSpace(s.back())) s.remove_suffix(1);
  return s;
}

// Quotes off the start, then off the end, blanks off both ends, every double quote removed.
std::string clean(std::string_view p) {
  while (!p.empty() && p.front() == '\'') p.remove_prefix(1);
  while (!p.empty() && p.back() == '\'') p.remove_suffix(1);
  p = trimSet(p, " ");
  std::string out;
  out.reserve(p.size());
  for (char c : p) {
    if (c != '"') out += c;
  }
  return out;
}

std::vector<std::string> splitClean(std::string_view s, char sep) {
  std::vector<std::string> out;
  // Each turn takes the text before the next separator. An empty input still yields one empty
  // element, which is why LOCKHALL() gives {""} and not an empty list.
  for (;;) {
    size_t i = s.find(sep);
    out.push_back(clean(s.substr(0, i)));
    if (i == std::string_view::npos) return out;
    s.remove_prefix(i + 1);
  }
}

}  // namespace

LuaCmd DecodeLuaCmd(std::string_view str) {
  LuaCmd r;
  if (str.empty() || str.find("lua") == std::string_view::npos) return r;
  // Only the "lua" prefix goes; letters l, u and a inside arguments stay.
  std::string_view t = str;
  if (t.substr(0, 3) == "lua") t.remove_prefix(3);
  t = trimSpace(t);
  t = trimSet(t, "'");
  if (t.empty()) return r;

  // An equals sign anywhere selects the assignment form, even inside an argument: ADDIP('a=b',1,3)
  // skips this branch and then fails the "ip" test.
  if (t.find('=') == std::string_view::npos) {
    size_t open = t.find('(');
    if (open == std::string_view::npos) return r;
    std::string name(trimSet(t.substr(0, open), " "));
    // std::toupper is undefined for negative values other than EOF, hence the cast through
    // unsigned char.
    for (char& c : name) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    std::string_view args = t.substr(open + 1);
    // "LOCKHALL(1)(2)" leaves "1)(2)", which is cut here to "1)" and below to "1". A missing
    // closing parenthesis is accepted.
    if (size_t second = args.find('('); second != std::string_view::npos) {
      args = args.substr(0, second);
    }
    if (size_t close = args.find(')'); close != std::string_view::npos) {
      args = args.substr(0, close);
    }
    if (name == "ADDIP") {
      r.cmd = SvrCmdTypeAddIP;
    } else if (name == "REMOVEIP") {
      r.cmd = SvrCmdTypeRemoveIP;
    } else if (name == "LOCKHALL") {
      r.cmd = SvrCmdTypeLockHall;
    } else if (name == "UNLOCKHALL") {
      r.cmd = SvrCmdTypeUnlockHall;
    } else {
      return r;
    }
    r.params = splitClean(args, ',');
    return r;
  }
  if (t.substr(0, 2) != "ip") return r;
  r.cmd = SvrCmdTypeSetReconnectIP;
  // The left side stays as the first parameter: "ipx=a=b" gives {"ipx", "a", "b"}.
  r.params = splitClean(t, '=');
  return r;
}

}  // namespace brisend::center
