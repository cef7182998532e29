// Small text helpers of the hall directory: decimal readers with the platform's rules.
#pragma once

#include <charconv>
#include <cstdint>
#include <string_view>

namespace brisend::hall {

// Decimal digits with an optional leading "+" or "-"; 0 on any failure (empty text, any
// other character, out of the signed 64-bit range).
inline int64_t Atoi(std::string_view s) {
  if (!s.empty() && s.front() == '+') {
    s.remove_prefix(1);
    if (!s.empty() && s.front() == '-') return 0;
  }
  if (s.empty()) return 0;
  int64_t v = 0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || p != s.data() + s.size()) return 0;
  return v;
}

// Atoi, then its low 32 bits ("-1" gives 4294967295).
inline uint32_t AtoUi(std::string_view s) {
  return static_cast<uint32_t>(Atoi(s));
}

}  // namespace brisend::hall
