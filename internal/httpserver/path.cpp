// Request-target parsing and path cleaning.
#include "internal/httpserver/path.h"

#include <cstdint>

namespace brisend::httpserver {
namespace {

// Gives 0 to 15 for a hex digit of either case and -1 for other characters, so Unescape can test
// both digits of an escape with one sign check.
int HexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Percent-decodes s; "+" becomes a blank when plus_is_space. Nothing on a bad escape.
std::optional<std::string> Unescape(std::string_view s, bool plus_is_space) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    char c = s[i];
    if (c == '%') {
      // Both digits must exist: in "%4" i + 2 is 2, which equals the size, so the escape is cut
      // short and refused. In "%41" the check passes and 4 * 16 + 1 gives 65, "A".
      if (i + 2 >= s.size()) return std::nullopt;
      int hi = HexDigit(s[i + 1]);
      int lo = HexDigit(s[i + 2]);
      if (hi < 0 || lo < 0) return std::nullopt;
      out.push_back(static_cast<char>(hi * 16 + lo));
      i += 2;
    } else if (c == '+' && plus_is_space) {
      out.push_back(' ');
    } else {
      out.push_back(c);
    }
  }
  return out;
}

}  // namespace

std::optional<Target> ParseTarget(std::string_view target) {
  if (target == "*") return Target{"*", ""};
  std::string_view rest = target;
  if (rest.empty()) return std::nullopt;
  if (rest.front() != '/') {
    // absolute-form: scheme "://" authority path
    auto colon = rest.find("://");
    if (colon == std::string_view::npos || colon == 0) return std::nullopt;
    // A scheme starts with a letter; digits, "+", "-" and "." are accepted from the second
    // character on.
    for (size_t i = 0; i < colon; ++i) {
      char c = rest[i];
      bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
                (i > 0 && ((c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.'));
      if (!ok) return std::nullopt;
    }
    rest.remove_prefix(colon + 3);
    auto end = rest.find_first_of("/?");
    if (end == std::string_view::npos) {
      rest = {};
    } else {
      rest.remove_prefix(end);
    }
  }
  Target t;
  auto q = rest.find('?');
  // The split comes before decoding, so an encoded "%3F" stays part of the path. With no "?", q is
  // npos and substr takes the whole rest.
  std::string_view raw_path = rest.substr(0, q);
  if (q != std::string_view::npos) t.raw_query = std::string(rest.substr(q + 1));
  auto path = Unescape(raw_path, false);
  if (!path) return std::nullopt;
  t.path = path->empty() ? "/" : std::move(*path);
  if (t.path.front() != '/') t.path.insert(t.path.begin(), '/');
  return t;
}

std::string CleanPath(std::string_view p) {
  if (p.empty()) return "/";
  std::vector<std::string_view> segs;
  size_t i = 0;
  // The bound includes p.size() so that the text after the last "/" gets its turn, even when
  // empty; j + 1 then ends the loop.
  while (i <= p.size()) {
    size_t j = p.find('/', i);
    if (j == std::string_view::npos) j = p.size();
    std::string_view seg = p.substr(i, j - i);
    if (seg.empty() || seg == ".") {
      // skip
    } else if (seg == "..") {
      // A ".." at the root has nothing to remove and is dropped: "/../a" gives "/a".
      if (!segs.empty()) segs.pop_back();
    } else {
      segs.push_back(seg);
    }
    i = j + 1;
  }
  std::string out;
  out.reserve(p.size() + 1);
  for (auto s : segs) {
    out.push_back('/');
    out.append(s);
  }
  if (out.empty()) return "/";
  if (p.back() == '/') out.push_back('/');  // a directory path keeps its slash
  return out;
}

std::vector<std::pair<std::string, std::string>> ParseQuery(std::string_view q) {
  std::vector<std::pair<std::string, std::string>> out;
  size_t i = 0;
  while (i < q.size()) {
    size_t j = q.find('&', i);
    if (j == std::string_view::npos) j = q.size();
    std::string_view kv = q.substr(i, j - i);
    i = j + 1;
    if (kv.empty()) continue;
    // Without "=" the whole piece is the name and the value is empty. Only the first "=" splits,
    // so "a=1=2" gives "a" and "1=2".
    auto eq = kv.find('=');
    auto k = Unescape(kv.substr(0, eq), true);
    auto v = Unescape(eq == std::string_view::npos ? std::string_view{} : kv.substr(eq + 1), true);
    if (!k || !v) continue;  // a malformed pair is skipped, as a lenient reader does
    out.emplace_back(std::move(*k), std::move(*v));
  }
  return out;
}

// Parses the whole query on each call. An absent name and a name with an empty value give the same
// result; ParseQuery tells them apart.
std::string QueryValue(std::string_view raw_query, std::string_view name) {
  for (auto& [k, v] : ParseQuery(raw_query))
    if (k == name) return v;
  return {};
}

}  // namespace brisend::httpserver
