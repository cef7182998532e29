// Conversions, signing string, query parsing, pattern checks, random texts, substrings.
#include "libs/utils/strings.h"

#include <re2/re2.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <random>

#include "libs/utils/digest.h"

namespace utils {

int64_t AtoiOr(std::string_view s, int64_t def) {
  if (s.empty()) return def;
  size_t i = 0;
  bool neg = false;
  if (s[0] == '+' || s[0] == '-') {
    neg = s[0] == '-';
    i = 1;
  }
  if (i == s.size()) return def;
  uint64_t v = 0;
  const uint64_t limit = neg ? (uint64_t{1} << 63) : (uint64_t{1} << 63) - 1;
  for (; i < s.size(); ++i) {
    const char c = s[i];
    if (c < '0' || c > '9') return def;
    const uint64_t d = static_cast<uint64_t>(c - '0');
    if (v > (limit - d) / 10) return def;
    v = v * 10 + d;
  }
  return neg ? static_cast<int64_t>(0 - v) : static_cast<int64_t>(v);
}

uint32_t AtoUi(std::string_view s) {
  return static_cast<uint32_t>(static_cast<uint64_t>(AtoiOr(s, 0)));
}

std::string Itoa(int v) {
  return std::to_string(v);
}
std::string I32toA(int32_t v) {
  return std::to_string(v);
}
std::string I64toA(int64_t v) {
  return std::to_string(v);
}
std::string Ui32toA(uint32_t v) {
  return std::to_string(v);
}

std::string Trim(std::string_view s) {
  auto ws = [](char c) { return c == ' ' || c == '\r' || c == '\n' || c == '\t'; };
  size_t b = 0, e = s.size();
  while (b < e && ws(s[b])) ++b;
  while (e > b && ws(s[e - 1])) --e;
  return std::string(s.substr(b, e - b));
}

std::string MapToRawStr(const std::map<std::string, std::string>& m) {
  std::string out;
  // std::map keeps its keys in byte order already.
  for (const auto& [k, v] : m) {
    if (k == "sign" || k == "encode" || k == "v" || v.empty()) continue;
    if (!out.empty()) out += '&';
    out += k;
    out += '=';
    out += RawStrEscape(v);
  }
  return out;
}

std::string RawStrEscape(std::string_view v) {
  std::string plus(v);
  std::replace(plus.begin(), plus.end(), ' ', '+');
  return PathEscapeComponent(plus);
}

std::string CutUTF8(std::string_view s, size_t maxBytes) {
  if (s.size() <= maxBytes) return std::string(s);
  auto cont = [&](size_t i) { return (static_cast<unsigned char>(s[i]) & 0xC0) == 0x80; };
  size_t cut = maxBytes;
  if (cont(cut)) {
    // The byte after the cut continues a character: find its lead byte (at most 3 back)
    // and drop the whole character when it starts before the cut and ends after it.
    size_t lead = cut;
    while (lead > 0 && cont(lead) && cut - lead < 3) --lead;
    const auto c = static_cast<unsigned char>(s[lead]);
    const size_t len = c >= 0xF0 ? 4 : c >= 0xE0 ? 3 : c >= 0xC0 ? 2 : 1;
    if (len > 1 && lead + len > cut) cut = lead;
  }
  return std::string(s.substr(0, cut));
}

std::pair<Values, Error> ParseQuery(std::string_view q) {
  Values vals;
  Error first;
  size_t i = 0;
  while (i <= q.size()) {
    size_t amp = q.find('&', i);
    if (amp == std::string_view::npos) amp = q.size();
    const std::string_view seg = q.substr(i, amp - i);
    i = amp + 1;
    if (seg.empty()) continue;
    const size_t eq = seg.find('=');
    const std::string_view rawKey = seg.substr(0, eq);
    const std::string_view rawVal =
        eq == std::string_view::npos ? std::string_view() : seg.substr(eq + 1);
    Error kerr;
    std::string key = QueryUnescape(rawKey, kerr);
    if (kerr) {
      if (!first) first = kerr;
      continue;
    }
    Error verr;
    std::string val = QueryUnescape(rawVal, verr);
    if (verr) val = std::string(rawVal);
    vals[key].push_back(std::move(val));
  }
  return {std::move(vals), std::move(first)};
}

bool CheckString(std::string_view data, std::string_view pattern) {
  RE2::Options opt;
  opt.set_log_errors(false);
  RE2 re(re2::StringPiece(pattern.data(), pattern.size()), opt);
  if (!re.ok()) return false;
  return RE2::PartialMatch(re2::StringPiece(data.data(), data.size()), re);
}

// Anchored at both ends in every branch; the optional prefix ("x3" or "ddd-") belongs to the
// 13x branch only.
const std::string_view kPhonePattern =
    R"(^(?:(?:(?:\d3)|(?:\d{3}\-))?13[0-9]\d{8}|14[5-9]\d{8}|15[0-35-9]\d{8}|16[2567]\d{8}|17[0-8]\d{8}|18[0-9]\d{8}|19[0-35-9]\d{8})$)";

bool CheckPhone(std::string_view s) {
  static const RE2 re(re2::StringPiece(kPhonePattern.data(), kPhonePattern.size()));
  return RE2::PartialMatch(re2::StringPiece(s.data(), s.size()), re);
}

std::string RandString(int64_t n) {
  if (n <= 0) return {};
  static constexpr char kChars[] = "0123456789abcdefghijklmnopqrstuvwxyz";
  static std::atomic<uint64_t> calls{0};
  const auto ns = static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::nanoseconds>(
                                            std::chrono::system_clock::now().time_since_epoch())
                                            .count());
  // The call counter keeps two calls within one clock tick apart.
  std::mt19937_64 gen(ns ^ (calls.fetch_add(1, std::memory_order_relaxed) * 0x9E3779B97F4A7C15ULL));
  std::uniform_int_distribution<int> pick(0, 35);
  std::string out(static_cast<size_t>(n), '0');
  for (auto& c : out) c = kChars[pick(gen)];
  return out;
}

namespace {

std::vector<char32_t> DecodeRunes(std::string_view s) {
  std::vector<char32_t> out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size();) {
    const auto c = static_cast<unsigned char>(s[i]);
    size_t n = 0;
    char32_t cp = 0, min = 0;
    if (c < 0x80)
      n = 1, cp = c;
    else if ((c & 0xE0) == 0xC0)
      n = 2, cp = c & 0x1F, min = 0x80;
    else if ((c & 0xF0) == 0xE0)
      n = 3, cp = c & 0x0F, min = 0x800;
    else if ((c & 0xF8) == 0xF0)
      n = 4, cp = c & 0x07, min = 0x10000;
    bool ok = n != 0 && i + n <= s.size();
    for (size_t k = 1; ok && k < n; ++k) {
      const auto cc = static_cast<unsigned char>(s[i + k]);
      if ((cc & 0xC0) != 0x80)
        ok = false;
      else
        cp = (cp << 6) | (cc & 0x3F);
    }
    if (ok && n > 1 && (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF))) ok = false;
    if (!ok) {
      out.push_back(0xFFFD);
      ++i;
    } else {
      out.push_back(cp);
      i += n;
    }
  }
  return out;
}

}  // namespace

void AppendUtf8(std::string& out, char32_t cp) {
  if (cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) cp = 0xFFFD;
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    out += static_cast<char>(0xE0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (cp >> 18));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

// start beyond the end gives ""; a negative start counts from the end (clipped to 0);
// length > 0 takes that many runes, 0 the rest, < 0 the runes before start (before the end
// when start is 0).
std::string SubstrImpl(std::string_view s, int64_t start, int64_t length) {
  const std::vector<char32_t> rs = DecodeRunes(s);
  const auto n = static_cast<int64_t>(rs.size());
  if (start > n) return {};
  if (start < 0) start = -start < n ? n + start : 0;
  int64_t end;
  if (length > 0) {
    end = length > n - start ? n : start + length;
  } else if (length == 0) {
    end = n;
  } else {
    end = start == 0 ? n : start;
    start = length < -end ? 0 : end + length;
  }
  std::string out;
  for (int64_t i = start; i < end; ++i) AppendUtf8(out, rs[static_cast<size_t>(i)]);
  return out;
}

}  // namespace utils
