// Protocol Buffers wire helpers.
#include "libs/orvex/codec/proto/wire.h"

#include <fmt/format.h>

namespace orvex::proto {

std::size_t SizeVarint(uint64_t v) {
  std::size_t n = 1;
  while (v >= 0x80) {
    v >>= 7;
    ++n;
  }
  return n;
}

void AppendVarint(std::string& out, uint64_t v) {
  while (v >= 0x80) {
    out.push_back(static_cast<char>((v & 0x7F) | 0x80));
    v >>= 7;
  }
  out.push_back(static_cast<char>(v));
}

void AppendBytesField(std::string& out, uint8_t tag, std::string_view b) {
  out.push_back(static_cast<char>(tag));
  AppendVarint(out, b.size());
  out.append(b);
}

utils::Error ReadVarint(std::string_view d, std::size_t& i, uint64_t& v) {
  v = 0;
  for (unsigned shift = 0;; shift += 7) {
    if (shift >= 64) return utils::Error(kErrIntOverflow);
    if (i >= d.size()) return utils::Error(kErrShortRead);
    auto b = static_cast<uint8_t>(d[i++]);
    v |= static_cast<uint64_t>(b & 0x7F) << shift;
    if (b < 0x80) return {};
  }
}

utils::Error ReadLength(std::string_view d, std::size_t& i, std::size_t& end) {
  uint64_t len = 0;
  if (auto e = ReadVarint(d, i, len)) return e;
  if (static_cast<int64_t>(len) < 0) return utils::Error(kErrInvalidLength);
  if (len > d.size() - i) return utils::Error(kErrShortRead);
  end = i + static_cast<std::size_t>(len);
  return {};
}

utils::Error SkipField(std::string_view d, std::size_t& n) {
  std::size_t i = 0;
  int depth = 0;
  for (;;) {
    uint64_t wire = 0;
    if (auto e = ReadVarint(d, i, wire)) return e;
    switch (wire & 7) {
      case 0: {
        uint64_t v = 0;
        if (auto e = ReadVarint(d, i, v)) return e;
        break;
      }
      case 1:
        if (d.size() - i < 8) return utils::Error(kErrShortRead);
        i += 8;
        break;
      case 2: {
        std::size_t end = 0;
        if (auto e = ReadLength(d, i, end)) return e;
        i = end;
        break;
      }
      case 3:
        ++depth;
        break;
      case 4:
        if (depth == 0) return utils::Error(kErrUnexpectedEndOfGroup);
        --depth;
        break;
      case 5:
        if (d.size() - i < 4) return utils::Error(kErrShortRead);
        i += 4;
        break;
      default:
        return utils::Error(fmt::format("proto: illegal wireType {}", wire & 7));
    }
    if (depth == 0) {
      n = i;
      return {};
    }
    if (i >= d.size()) return utils::Error(kErrShortRead);
  }
}

std::string QuoteText(std::string_view s) {
  std::string out = "\"";
  for (unsigned char c : s) {
    switch (c) {
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      case '"':
        out += "\\\"";
        break;
      case '\'':
        out += "\\'";
        break;
      case '\\':
        out += "\\\\";
        break;
      default:
        if (c < 0x20 || c >= 0x7F) {
          out += fmt::format("\\{:03o}", c);
        } else {
          out.push_back(static_cast<char>(c));
        }
    }
  }
  out += "\"";
  return out;
}

}  // namespace orvex::proto
