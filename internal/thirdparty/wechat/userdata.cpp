#include "internal/thirdparty/wechat/userdata.h"

#include <openssl/evp.h>

#include <memory>

#include "internal/pkg/log/log.h"

namespace brisend::tp::wechat {

namespace {

int Base64Value(unsigned char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '+') return 62;
  if (c == '/') return 63;
  return -1;
}

}  // namespace

bool DecodeBase64Strict(std::string_view in, std::string& out) {
  out.clear();
  if (in.size() % 4 != 0) return false;
  out.reserve(in.size() / 4 * 3);
  for (size_t i = 0; i < in.size(); i += 4) {
    const bool last = i + 4 == in.size();
    int v[4];
    int pad = 0;
    for (int j = 0; j < 4; ++j) {
      unsigned char c = static_cast<unsigned char>(in[i + j]);
      if (c == '=' && last && j >= 2) {
        v[j] = 0;
        ++pad;
        continue;
      }
      if (pad > 0) return false;  // data after padding
      v[j] = Base64Value(c);
      if (v[j] < 0) return false;
    }
    uint32_t n = (uint32_t(v[0]) << 18) | (uint32_t(v[1]) << 12) | (uint32_t(v[2]) << 6) | uint32_t(v[3]);
    out.push_back(static_cast<char>((n >> 16) & 0xFF));
    if (pad < 2) out.push_back(static_cast<char>((n >> 8) & 0xFF));
    if (pad < 1) out.push_back(static_cast<char>(n & 0xFF));
  }
  return true;
}

std::string RestorePlus(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c == ' ') c = '+';
  }
  return out;
}

::utils::Result<std::string> OpenUserData(std::string_view data, std::string_view key,
                                        std::string_view iv) {
  // A value that is not base64 decodes to nothing; the cipher then refuses it below.
  std::string ct, k, v;
  DecodeBase64Strict(data, ct);
  DecodeBase64Strict(key, k);
  DecodeBase64Strict(iv, v);
  const EVP_CIPHER* cipher = nullptr;
  switch (k.size()) {
    case 16: cipher = EVP_aes_128_cbc(); break;
    case 24: cipher = EVP_aes_192_cbc(); break;
    case 32: cipher = EVP_aes_256_cbc(); break;
    default:
      return ::utils::Error("crypto/aes: invalid key size " + std::to_string(k.size()));
  }
  if (ct.size() % 16 != 0 || v.size() != 16) {
    // A malformed input is a fault of the decryption step, not of the request.
    log::Error("wechat user data decrypt fault",
               {{"err", ct.size() % 16 != 0 ? "input not full blocks" : "IV length must equal block size"},
                {"stack", "tp::wechat::OpenUserData"}});
    return std::string();
  }
  std::unique_ptr<EVP_CIPHER_CTX, decltype(&EVP_CIPHER_CTX_free)> ctx(EVP_CIPHER_CTX_new(),
                                                                       &EVP_CIPHER_CTX_free);
  std::string out(ct.size(), '\0');
  int n1 = 0;
  if (!ctx ||
      EVP_DecryptInit_ex(ctx.get(), cipher, nullptr, reinterpret_cast<const unsigned char*>(k.data()),
                         reinterpret_cast<const unsigned char*>(v.data())) != 1 ||
      EVP_CIPHER_CTX_set_padding(ctx.get(), 0) != 1 ||
      (!ct.empty() && EVP_DecryptUpdate(ctx.get(), reinterpret_cast<unsigned char*>(out.data()), &n1,
                                        reinterpret_cast<const unsigned char*>(ct.data()),
                                        static_cast<int>(ct.size())) != 1)) {
    return ::utils::Error("crypto/aes: decrypt failed");
  }
  out.resize(static_cast<size_t>(n1));
  return out;
}

std::string_view FirstJSONObject(std::string_view text) {
  size_t i = 0;
  while (i < text.size() && (text[i] == ' ' || text[i] == '\t' || text[i] == '\n' || text[i] == '\r')) ++i;
  if (i >= text.size() || text[i] != '{') return text;
  int depth = 0;
  bool inString = false;
  for (size_t j = i; j < text.size(); ++j) {
    char c = text[j];
    if (inString) {
      if (c == '\\') {
        ++j;
      } else if (c == '"') {
        inString = false;
      }
      continue;
    }
    if (c == '"') {
      inString = true;
    } else if (c == '{' || c == '[') {
      ++depth;
    } else if (c == '}' || c == ']') {
      if (--depth == 0) return text.substr(i, j - i + 1);
    }
  }
  return text;
}

}  // namespace brisend::tp::wechat
