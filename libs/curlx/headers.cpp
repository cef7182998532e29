#include "libs/curlx/headers.h"

#include <algorithm>
#include <cctype>

namespace curlx {

bool IEquals(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) ==
                  std::tolower(static_cast<unsigned char>(y));
         });
}

std::string FieldValue(const Fields& fields, std::string_view name) {
  for (const auto& [k, v] : fields) {
    if (IEquals(k, name)) return v;
  }
  return {};
}

std::optional<std::string> AddHeaderLine(Fields& fields, std::string_view line) {
  while (!line.empty() && (line.back() == '\r' || line.back() == '\n')) line.remove_suffix(1);
  if (line.rfind("HTTP/", 0) == 0) {
    fields.clear();
    auto sp = line.find(' ');
    return sp == std::string_view::npos ? std::string() : std::string(line.substr(sp + 1));
  }
  auto colon = line.find(':');
  if (colon != std::string_view::npos) {
    std::string_view v = line.substr(colon + 1);
    while (!v.empty() && (v.front() == ' ' || v.front() == '\t')) v.remove_prefix(1);
    while (!v.empty() && (v.back() == ' ' || v.back() == '\t')) v.remove_suffix(1);
    fields.emplace_back(std::string(line.substr(0, colon)), std::string(v));
  }
  return std::nullopt;
}

}  // namespace curlx
