// Conversions with defaults, trimming, the signing string, query parsing, pattern checks,
// random texts and rune-based substrings.
#pragma once

#include <concepts>
#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "libs/utils/error.h"

namespace utils {

// Decimal with an optional leading "+" or "-"; the default (else 0) on any failure: empty
// text, any other character (spaces too), out of the signed 64-bit range.
int64_t AtoiOr(std::string_view s, int64_t def);
inline int64_t Atoi(std::string_view s) {
  return AtoiOr(s, 0);
}
template <std::convertible_to<int64_t> D, class... R>
int64_t Atoi(std::string_view s, D def, R...) {
  return AtoiOr(s, static_cast<int64_t>(def));
}
inline int64_t Atoi64(std::string_view s) {
  return AtoiOr(s, 0);
}
template <std::convertible_to<int64_t> D, class... R>
int64_t Atoi64(std::string_view s, D def, R...) {
  return AtoiOr(s, static_cast<int64_t>(def));
}
// Atoi64 without a default, then its low 32 bits ("-1" gives 4294967295).
uint32_t AtoUi(std::string_view s);

std::string Itoa(int v);
std::string I32toA(int32_t v);
std::string I64toA(int64_t v);
std::string Ui32toA(uint32_t v);

// Removes spaces, carriage returns, line feeds and tabs from both ends.
std::string Trim(std::string_view s);

template <class T>
T Ternary(bool flag, T a, T b) {
  return flag ? std::move(a) : std::move(b);
}

// The signing string: keys except "sign", "encode" and "v" in byte order, empty values
// skipped, each pair key=escaped value (spaces first made "+", then query-escaped with
// upper-case hex), joined by "&".
std::string MapToRawStr(const std::map<std::string, std::string>& m);
// One value as MapToRawStr writes it: spaces made "+", then query-escaped ("a b" -> "a%2Bb").
std::string RawStrEscape(std::string_view v);

// The longest prefix of s of at most maxBytes bytes that does not split a UTF-8 character
// (bytes of an invalid sequence count as characters of one byte).
std::string CutUTF8(std::string_view s, size_t maxBytes);

// Multi-valued map of a query.
using Values = std::map<std::string, std::vector<std::string>>;

// Parses a query text at "&" only. A malformed escape in a key skips that pair and records
// the first such error; one in a value keeps the raw value.
std::pair<Values, Error> ParseQuery(std::string_view q);

// True when the regular expression matches somewhere in the data (compiled on each call;
// a pattern that does not compile matches nothing).
bool CheckString(std::string_view data, std::string_view pattern);
// Appends cp as UTF-8; a surrogate or a value past U+10FFFF becomes U+FFFD.
void AppendUtf8(std::string& out, char32_t cp);

// Mainland mobile numbers (13x..19x, eleven digits), the whole text.
bool CheckPhone(std::string_view s);
// The phone pattern CheckPhone uses.
extern const std::string_view kPhonePattern;

// Random text of [0-9a-z] from a clock-seeded (non-cryptographic) generator; "" for n <= 0.
std::string RandString(int64_t n);

// Rune-based substring; see the .cpp for the rules of negative start and length.
std::string SubstrImpl(std::string_view s, int64_t start, int64_t length);
inline std::string Substr(std::string_view s, int64_t start) {
  return SubstrImpl(s, start, 0);
}
template <std::convertible_to<int64_t>... L>
std::string Substr(std::string_view s, int64_t start, L... lens) {
  if constexpr (sizeof...(L) == 1) {
    return SubstrImpl(s, start, static_cast<int64_t>(lens)...);
  } else {
    return SubstrImpl(s, start, 0);
  }
}

}  // namespace utils
