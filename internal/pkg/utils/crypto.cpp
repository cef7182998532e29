// Password digest and AES-GCM on OpenSSL.
#include "internal/pkg/utils/crypto.h"

#include <openssl/evp.h>
#include <openssl/rand.h>

#include <memory>

#include "libs/utils/gofmt.h"

namespace brisend::utils {
namespace {

constexpr size_t kNonce = 12;
constexpr size_t kTag = 16;

struct CtxFree {
  void operator()(EVP_CIPHER_CTX* c) const { EVP_CIPHER_CTX_free(c); }
};
using CipherCtx = std::unique_ptr<EVP_CIPHER_CTX, CtxFree>;

const EVP_CIPHER* CipherFor(size_t key_len) {
  switch (key_len) {
    case 16:
      return EVP_aes_128_gcm();
    case 24:
      return EVP_aes_192_gcm();
    case 32:
      return EVP_aes_256_gcm();
    default:
      return nullptr;
  }
}

::utils::Error KeySizeError(size_t n) {
  return ::utils::Errorf("crypto/aes: invalid key size %d", n);
}
const ::utils::Error kAuthFailed("cipher: message authentication failed");

}  // namespace

std::string PasswordMd5(std::string_view str, int t) {
  std::string cur(str);
  static constexpr char kHex[] = "0123456789ABCDEF";
  for (int i = 0; i < t; ++i) {
    unsigned char md[EVP_MAX_MD_SIZE];
    unsigned int len = 0;
    EVP_Digest(cur.data(), cur.size(), md, &len, EVP_md5(), nullptr);
    std::string hex;
    hex.reserve(2 * len);
    for (unsigned int k = 0; k < len; ++k) {
      hex.push_back(kHex[md[k] >> 4]);
      hex.push_back(kHex[md[k] & 0xF]);
    }
    cur = std::move(hex);
  }
  return cur;
}

::utils::Result<std::vector<uint8_t>> AESGcmEncrypt(std::span<const uint8_t> raw,
                                                    std::span<const uint8_t> key) {
  const EVP_CIPHER* cipher = CipherFor(key.size());
  if (!cipher) return KeySizeError(key.size());
  std::vector<uint8_t> out(kNonce + raw.size() + kTag);
  if (RAND_bytes(out.data(), static_cast<int>(kNonce)) != 1) {
    return ::utils::Error("crypto/rand: random source failed");
  }
  CipherCtx ctx(EVP_CIPHER_CTX_new());
  int len = 0;
  if (!ctx || EVP_EncryptInit_ex(ctx.get(), cipher, nullptr, key.data(), out.data()) != 1 ||
      (!raw.empty() && EVP_EncryptUpdate(ctx.get(), out.data() + kNonce, &len, raw.data(),
                                         static_cast<int>(raw.size())) != 1) ||
      EVP_EncryptFinal_ex(ctx.get(), out.data() + kNonce + raw.size(), &len) != 1 ||
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_GET_TAG, kTag,
                          out.data() + kNonce + raw.size()) != 1) {
    return ::utils::Error("cipher: sealing failed");
  }
  return out;
}

::utils::Result<std::vector<uint8_t>> AESGcmDecrypt(std::span<const uint8_t> data,
                                                    std::span<const uint8_t> key) {
  const EVP_CIPHER* cipher = CipherFor(key.size());
  if (!cipher) return KeySizeError(key.size());
  if (data.size() < kNonce) return ::utils::Error("encrypted data is too short");
  if (data.size() < kNonce + kTag) return kAuthFailed;
  size_t ct_len = data.size() - kNonce - kTag;
  std::vector<uint8_t> out(ct_len);
  CipherCtx ctx(EVP_CIPHER_CTX_new());
  int len = 0;
  std::vector<uint8_t> tag(data.end() - kTag, data.end());
  uint8_t scratch[16];
  if (!ctx || EVP_DecryptInit_ex(ctx.get(), cipher, nullptr, key.data(), data.data()) != 1 ||
      (ct_len && EVP_DecryptUpdate(ctx.get(), out.data(), &len, data.data() + kNonce,
                                   static_cast<int>(ct_len)) != 1) ||
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_TAG, kTag, tag.data()) != 1 ||
      EVP_DecryptFinal_ex(ctx.get(), scratch, &len) != 1) {
    return kAuthFailed;
  }
  return out;
}

namespace {
int HexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}
::utils::Error InvalidHexByte(char c) {
  static const char* kHex = "0123456789ABCDEF";
  auto u = static_cast<unsigned char>(c);
  std::string t = "encoding/hex: invalid byte: U+00";
  t += kHex[u >> 4];
  t += kHex[u & 15];
  if (u >= 0x20 && u < 0x7F) {
    t += " '";
    t += c;
    t += "'";
  }
  return ::utils::Error(t);
}
}  // namespace

std::string HexEncode(std::span<const uint8_t> b) {
  static const char* kHex = "0123456789abcdef";
  std::string out;
  out.reserve(b.size() * 2);
  for (uint8_t c : b) {
    out.push_back(kHex[c >> 4]);
    out.push_back(kHex[c & 15]);
  }
  return out;
}

::utils::Result<std::vector<uint8_t>> HexDecode(std::string_view s) {
  std::vector<uint8_t> out;
  out.reserve(s.size() / 2);
  size_t i = 0;
  for (; i + 1 < s.size(); i += 2) {
    int hi = HexDigit(s[i]);
    if (hi < 0) return InvalidHexByte(s[i]);
    int lo = HexDigit(s[i + 1]);
    if (lo < 0) return InvalidHexByte(s[i + 1]);
    out.push_back(static_cast<uint8_t>(hi << 4 | lo));
  }
  if (i < s.size()) {
    if (HexDigit(s[i]) < 0) return InvalidHexByte(s[i]);
    return ::utils::Error("encoding/hex: odd length hex string");
  }
  return out;
}

}  // namespace brisend::utils
