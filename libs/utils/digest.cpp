// Digests (OpenSSL) and the lenient decoders.
#include "libs/utils/digest.h"

#include <openssl/evp.h>
#include <openssl/hmac.h>

#include "libs/utils/gofmt.h"

namespace utils {
namespace {

std::string Hex(const unsigned char* p, size_t n) {
  static const char d[] = "0123456789abcdef";
  std::string out(n * 2, '0');
  for (size_t i = 0; i < n; ++i) {
    out[2 * i] = d[p[i] >> 4];
    out[2 * i + 1] = d[p[i] & 15];
  }
  return out;
}

int HexVal(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

int B64Val(char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '+') return 62;
  if (c == '/') return 63;
  return -1;
}

}  // namespace

std::string Md5Sum(std::string_view s) {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  if (EVP_Digest(s.data(), s.size(), md, &n, EVP_md5(), nullptr) != 1) return {};
  return Hex(md, n);
}

std::string HashHmacRaw(std::string_view data, std::string_view key) {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  static const unsigned char kEmpty = 0;
  if (HMAC(EVP_sha1(), key.empty() ? static_cast<const void*>(&kEmpty) : static_cast<const void*>(key.data()), static_cast<int>(key.size()),
           data.empty() ? &kEmpty : reinterpret_cast<const unsigned char*>(data.data()), data.size(), md, &n) == nullptr)
    return {};
  return std::string(reinterpret_cast<const char*>(md), n);
}

std::string Base64Encode(std::string_view bytes) {
  std::string out(4 * ((bytes.size() + 2) / 3), '\0');
  const int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                reinterpret_cast<const unsigned char*>(bytes.data()), static_cast<int>(bytes.size()));
  out.resize(n < 0 ? 0 : static_cast<size_t>(n));
  return out;
}

std::string HashHmac(std::string_view data, std::string_view key) {
  const std::string raw = HashHmacRaw(data, key);
  return Hex(reinterpret_cast<const unsigned char*>(raw.data()), raw.size());
}

std::vector<uint8_t> Base64Decode(std::string_view in) {
  std::string s(in);
  if (s.size() % 4 == 2) s += "==";
  else if (s.size() % 4 == 3) s += "=";
  std::vector<uint8_t> out;
  out.reserve(s.size() / 4 * 3);
  size_t i = 0;
  auto skipNewlines = [&] {
    while (i < s.size() && (s[i] == '\r' || s[i] == '\n')) ++i;
  };
  for (;;) {
    int vals[4];
    int j = 0;
    int pads = 0;
    for (; j < 4;) {
      skipNewlines();
      if (i >= s.size()) break;
      const char c = s[i++];
      if (c == '=') {
        // Padding: only in place 3 or 4 of a group; place 3 needs a second "=".
        if (j < 2) return out;
        if (j == 2) {
          skipNewlines();
          if (i >= s.size() || s[i] != '=') return out;
          ++i;
        }
        pads = 4 - j;
        break;
      }
      const int v = B64Val(c);
      if (v < 0) return out;
      vals[j++] = v;
    }
    if (pads == 0) {
      if (j == 0) return out;  // clean end
      if (j < 4) return out;   // a short last group without padding
    }
    const uint32_t q = (static_cast<uint32_t>(vals[0]) << 18) | (static_cast<uint32_t>(vals[1]) << 12) |
                       (j > 2 ? static_cast<uint32_t>(vals[2]) << 6 : 0) | (j > 3 ? static_cast<uint32_t>(vals[3]) : 0);
    out.push_back(static_cast<uint8_t>(q >> 16));
    if (j > 2) out.push_back(static_cast<uint8_t>(q >> 8));
    if (j > 3) out.push_back(static_cast<uint8_t>(q));
    if (pads > 0) return out;  // nothing may follow the padding; either way we stop here
  }
}

std::string QueryUnescape(std::string_view s, Error& err) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    const char c = s[i];
    if (c == '+') {
      out += ' ';
    } else if (c == '%') {
      const int hi = i + 1 < s.size() ? HexVal(s[i + 1]) : -1;
      const int lo = i + 2 < s.size() ? HexVal(s[i + 2]) : -1;
      if (hi < 0 || lo < 0) {
        err = Error("invalid URL escape " + Quote(s.substr(i, 3)));
        return {};
      }
      out += static_cast<char>(hi * 16 + lo);
      i += 2;
    } else {
      out += c;
    }
  }
  return out;
}

std::string UrlDecode(std::string_view s) {
  Error err;
  std::string out = QueryUnescape(s, err);
  return err ? std::string() : out;
}

std::string PathEscapeComponent(std::string_view s) {
  static const char d[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(s.size() * 3);
  for (const char ch : s) {
    const auto c = static_cast<unsigned char>(ch);
    if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_' ||
        c == '.' || c == '~') {
      out += ch;
    } else {
      out += '%';
      out += d[c >> 4];
      out += d[c & 15];
    }
  }
  return out;
}

}  // namespace utils
