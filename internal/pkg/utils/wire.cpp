// Readers and writers of the texts inside protocol records.
#include "internal/pkg/utils/wire.h"

#include <algorithm>
#include <cstring>

#include "libs/utils/strings.h"

namespace brisend::utils {
namespace {

// Bytes 34 12 give 0x1234. There is no bounds check, so callers must ensure that pos + 1 is inside
// buf.
uint16_t Unit(Bytes buf, size_t pos) {
  return static_cast<uint16_t>(buf[pos] | (buf[pos + 1] << 8));
}

void AppendUtf8(std::string& out, uint32_t cp) {
  ::utils::AppendUtf8(out, cp);
}

// Decodes one code point of UTF-8 at s[i]; invalid input yields U+FFFD and one byte.
uint32_t DecodeUtf8(std::string_view s, size_t& i) {
  auto b = [&](size_t k) { return static_cast<uint8_t>(s[k]); };
  uint8_t c = b(i);
  if (c < 0x80) {
    ++i;
    return c;
  }
  // The lead byte sets n, the number of continuation bytes, and min, the smallest code point that
  // needs this length.
  size_t n = 0;
  uint32_t cp = 0, min = 0;
  if ((c & 0xE0) == 0xC0) {
    n = 1, cp = c & 0x1F, min = 0x80;
  } else if ((c & 0xF0) == 0xE0) {
    n = 2, cp = c & 0x0F, min = 0x800;
  } else if ((c & 0xF8) == 0xF0) {
    n = 3, cp = c & 0x07, min = 0x10000;
  } else {
    ++i;
    return 0xFFFD;
  }
  for (size_t k = 1; k <= n; ++k) {
    // Only the lead byte is skipped, so a valid character right after a broken sequence is still
    // decoded.
    if (i + k >= s.size() || (b(i + k) & 0xC0) != 0x80) {
      ++i;
      return 0xFFFD;
    }
    cp = (cp << 6) | (b(i + k) & 0x3F);
  }
  // Rejects overlong forms, surrogates and values beyond Unicode. C0 80 would decode to 0, below
  // min 0x80.
  if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) {
    ++i;
    return 0xFFFD;
  }
  i += n + 1;
  return cp;
}

}  // namespace

std::pair<std::vector<uint16_t>, size_t> GetUint16Slice(Bytes buf, size_t start) {
  std::vector<uint16_t> units;
  if (start >= buf.size() || buf.size() - start < 3) return {{}, 0};
  size_t pos = start;
  for (;;) {
    uint16_t u = Unit(buf, pos);
    if (u == 0) return {std::move(units), pos - start + 2};
    pos += 2;
    // Guarantees two readable bytes for the next Unit call; running out here means there was no
    // terminator. For 41 00 00 00 the result is one unit and 4 bytes consumed.
    if (pos >= buf.size() || buf.size() - pos == 1) return {{}, 0};
    units.push_back(u);
  }
}

// The view points into buf and is valid only as long as that memory. An empty text consumes 1
// byte, which sets it apart from a missing terminator, where the count is 0.
std::pair<Bytes, size_t> GetUint8Slice(Bytes buf, size_t start) {
  if (start >= buf.size()) return {{}, 0};
  Bytes rest = buf.subspan(start);
  auto it = std::find(rest.begin(), rest.end(), uint8_t{0});
  if (it == rest.end()) return {{}, 0};
  size_t n = static_cast<size_t>(it - rest.begin());
  return {rest.first(n), n + 1};
}

std::pair<std::string, size_t> GetString(Bytes buf, size_t start) {
  auto [b, n] = GetUint8Slice(buf, start);
  return {std::string(reinterpret_cast<const char*>(b.data()), b.size()), n};
}

std::string GetStringEx(Bytes buf) {
  auto it = std::find(buf.begin(), buf.end(), uint8_t{0});
  if (it == buf.end()) return {};
  return std::string(reinterpret_cast<const char*>(buf.data()),
                     static_cast<size_t>(it - buf.begin()));
}

std::vector<uint16_t> GetUint16SliceWithLength(Bytes buf, size_t start, size_t length) {
  // Checking start first keeps the subtraction from wrapping, and dividing the remainder avoids
  // overflow in 2 * length.
  if (start > buf.size() || length > (buf.size() - start) / 2) return {};
  std::vector<uint16_t> units;
  units.reserve(length);
  for (size_t i = 0; i < length; ++i) units.push_back(Unit(buf, start + 2 * i));
  return units;
}

std::string Uint16s2String(std::span<const uint16_t> units, size_t start) {
  std::string out;
  if (start >= units.size()) return out;
  size_t end = start;
  while (end < units.size() && units[end] != 0) ++end;
  out.reserve(end - start);  // exact for ASCII
  for (size_t i = start; i < end; ++i) {
    uint32_t u = units[i];
    // A high surrogate counts only with a low one before end. D83D DE00 gives 0x10000 + 0xF400 +
    // 0x200 = 0x1F600.
    if (u >= 0xD800 && u < 0xDC00 && i + 1 < end && units[i + 1] >= 0xDC00 &&
        units[i + 1] < 0xE000) {
      AppendUtf8(out, 0x10000 + ((u - 0xD800) << 10) + (units[i + 1] - 0xDC00));
      ++i;
    } else if (u >= 0xD800 && u < 0xE000) {
      AppendUtf8(out, 0xFFFD);
    } else {
      AppendUtf8(out, u);
    }
  }
  return out;
}

std::vector<uint16_t> String2Uint16s(std::string_view s) {
  std::vector<uint16_t> out;
  size_t i = 0;
  while (i < s.size()) {
    uint32_t cp = DecodeUtf8(s, i);
    if (cp >= 0x10000) {
      // The reverse split: 0x1F600 leaves 0xF600, whose upper bits 0x3D give D83D and lower bits
      // 0x200 give DE00.
      cp -= 0x10000;
      out.push_back(static_cast<uint16_t>(0xD800 + (cp >> 10)));
      out.push_back(static_cast<uint16_t>(0xDC00 + (cp & 0x3FF)));
    } else {
      out.push_back(static_cast<uint16_t>(cp));
    }
  }
  return out;
}

std::vector<uint16_t> Uint16Field(std::string_view s, size_t units) {
  std::vector<uint16_t> out = String2Uint16s(s);
  // The cut counts units, so it can separate a surrogate pair. Text that fills the field leaves no
  // zero unit.
  out.resize(units, 0);
  return out;
}

void PutByteField(std::span<uint8_t> field, std::string_view s) {
  size_t n = std::min(field.size(), s.size());
  // The guard avoids passing a possibly null pointer to memcpy when either side is empty.
  if (n) std::memcpy(field.data(), s.data(), n);
  // Clears what the field held before. Text as wide as the field leaves no zero byte, and
  // GetStringEx then reads it as empty.
  std::fill(field.begin() + static_cast<std::ptrdiff_t>(n), field.end(), uint8_t{0});
}

}  // namespace brisend::utils
