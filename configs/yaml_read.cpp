#include "configs/yaml_read.h"

#include <cerrno>
#include <cmath>
#include <cstdlib>

namespace brisend::configs::yamlread {

void Ctx::Fail(const YAML::Node& n, const std::string& path, std::string_view what) {
  if (err) return;
  std::string t = "key \"" + path + "\": ";
  t.append(what);
  const YAML::Mark m = n.Mark();
  if (m.line >= 0) t += " (line " + std::to_string(m.line + 1) + ")";
  err = utils::Error(std::move(t));
}

bool IsTextScalar(const YAML::Node& n) {
  const std::string& tag = n.Tag();
  return tag == "!" || tag == "tag:yaml.org,2002:str" || tag == "!!str";
}

bool ParseInteger(std::string_view s, bool& negative, uint64_t& magnitude) {
  negative = false;
  magnitude = 0;
  if (!s.empty() && (s[0] == '+' || s[0] == '-')) {
    negative = s[0] == '-';
    s.remove_prefix(1);
  }
  int base = 10;
  if (s.size() > 2 && s[0] == '0') {
    const char p = s[1];
    if (p == 'x' || p == 'X')
      base = 16;
    else if (p == 'o' || p == 'O')
      base = 8;
    else if (p == 'b' || p == 'B')
      base = 2;
    if (base != 10) s.remove_prefix(2);
  }
  if (s.empty()) return false;
  const char* end = s.data() + s.size();
  auto [ptr, ec] = std::from_chars(s.data(), end, magnitude, base);
  return ec == std::errc() && ptr == end;
}

bool ParseBool(std::string_view s, bool& out) {
  static constexpr std::string_view yes[] = {"true", "True", "TRUE", "yes", "Yes",
                                             "YES",  "on",   "On",   "ON"};
  static constexpr std::string_view no[] = {"false", "False", "FALSE", "no", "No",
                                            "NO",    "off",   "Off",   "OFF"};
  for (auto y : yes)
    if (s == y) return out = true, true;
  for (auto n : no)
    if (s == n) return out = false, true;
  return false;
}

bool ParseFloat(std::string_view s, double& out) {
  if (s.empty() || s.size() > 64) return false;
  // Digits, sign, point and exponent only: no hex floats, no inf or nan words.
  for (char c : s)
    if (!((c >= '0' && c <= '9') || c == '.' || c == '-' || c == '+' || c == 'e' || c == 'E'))
      return false;
  std::string buf(s);
  char* end = nullptr;
  errno = 0;
  const double v = std::strtod(buf.c_str(), &end);
  if (end != buf.c_str() + buf.size() || errno == ERANGE || !std::isfinite(v)) return false;
  out = v;
  return true;
}

}  // namespace brisend::configs::yamlread
