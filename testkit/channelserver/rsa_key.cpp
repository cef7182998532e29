#include "testkit/channelserver/rsa_key.h"

#include <openssl/encoder.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/rsa.h>

#include <memory>
#include <stdexcept>

namespace testkit::sim {

namespace {

struct CtxFree {
  void operator()(EVP_PKEY_CTX* c) const { EVP_PKEY_CTX_free(c); }
};
using PCtx = std::unique_ptr<EVP_PKEY_CTX, CtxFree>;
struct MdFree {
  void operator()(EVP_MD_CTX* c) const { EVP_MD_CTX_free(c); }
};

std::vector<uint8_t> SignBlock(EVP_PKEY* key, const uint8_t* in, size_t n, int padding) {
  PCtx ctx(EVP_PKEY_CTX_new(key, nullptr));
  size_t len = 0;
  if (!ctx || EVP_PKEY_sign_init(ctx.get()) <= 0 ||
      EVP_PKEY_CTX_set_rsa_padding(ctx.get(), padding) <= 0 ||
      EVP_PKEY_sign(ctx.get(), nullptr, &len, in, n) <= 0) {
    throw std::runtime_error("rsa test key: sign init failed");
  }
  std::vector<uint8_t> out(len);
  if (EVP_PKEY_sign(ctx.get(), out.data(), &len, in, n) <= 0)
    throw std::runtime_error("rsa test key: sign failed");
  out.resize(len);
  return out;
}

}  // namespace

RsaKey::RsaKey(unsigned bits) : key_(EVP_RSA_gen(bits)) {
  if (!key_) throw std::runtime_error("rsa test key: generation failed");
}
RsaKey::~RsaKey() {
  EVP_PKEY_free(key_);
}

std::string RsaKey::Encode(int selection, const char* structure) const {
  OSSL_ENCODER_CTX* ctx = OSSL_ENCODER_CTX_new_for_pkey(key_, selection, "DER", structure, nullptr);
  unsigned char* der = nullptr;
  size_t len = 0;
  if (!ctx || !OSSL_ENCODER_to_data(ctx, &der, &len)) {
    OSSL_ENCODER_CTX_free(ctx);
    throw std::runtime_error("rsa test key: encoding failed");
  }
  OSSL_ENCODER_CTX_free(ctx);
  std::string out(4 * ((len + 2) / 3) + 1, '\0');
  int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()), der, static_cast<int>(len));
  OPENSSL_free(der);
  out.resize(static_cast<size_t>(n));
  return out;
}

std::string RsaKey::PKCS1Body() const {
  return Encode(EVP_PKEY_KEYPAIR, "type-specific");
}
std::string RsaKey::PKCS8Body() const {
  return Encode(EVP_PKEY_KEYPAIR, "PrivateKeyInfo");
}
std::string RsaKey::PublicBody() const {
  return Encode(EVP_PKEY_PUBLIC_KEY, "SubjectPublicKeyInfo");
}
size_t RsaKey::Size() const {
  return static_cast<size_t>(EVP_PKEY_get_size(key_));
}

std::vector<uint8_t> RsaKey::Sign(const std::string& data, const char* hash) const {
  std::unique_ptr<EVP_MD_CTX, MdFree> ctx(EVP_MD_CTX_new());
  size_t len = 0;
  if (!ctx ||
      EVP_DigestSignInit_ex(ctx.get(), nullptr, hash, nullptr, nullptr, key_, nullptr) <= 0 ||
      EVP_DigestSign(ctx.get(), nullptr, &len, reinterpret_cast<const unsigned char*>(data.data()),
                     data.size()) <= 0) {
    throw std::runtime_error("rsa test key: digest sign init failed");
  }
  std::vector<uint8_t> out(len);
  if (EVP_DigestSign(ctx.get(), out.data(), &len,
                     reinterpret_cast<const unsigned char*>(data.data()), data.size()) <= 0) {
    throw std::runtime_error("rsa test key: digest sign failed");
  }
  out.resize(len);
  return out;
}

bool RsaKey::Verify(const std::string& data, const std::vector<uint8_t>& sig,
                    const char* hash) const {
  std::unique_ptr<EVP_MD_CTX, MdFree> ctx(EVP_MD_CTX_new());
  bool ok =
      ctx &&
      EVP_DigestVerifyInit_ex(ctx.get(), nullptr, hash, nullptr, nullptr, key_, nullptr) > 0 &&
      EVP_DigestVerify(ctx.get(), sig.data(), sig.size(),
                       reinterpret_cast<const unsigned char*>(data.data()), data.size()) == 1;
  ERR_clear_error();
  return ok;
}

std::vector<uint8_t> RsaKey::PrivateEncrypt(const std::string& data) const {
  const size_t piece = Size() - 11;
  std::vector<uint8_t> out;
  for (size_t off = 0; off < data.size(); off += piece) {
    size_t n = std::min(piece, data.size() - off);
    auto b =
        SignBlock(key_, reinterpret_cast<const uint8_t*>(data.data()) + off, n, RSA_PKCS1_PADDING);
    out.insert(out.end(), b.begin(), b.end());
  }
  return out;
}

std::vector<uint8_t> RsaKey::Raw(const std::vector<uint8_t>& block) const {
  return SignBlock(key_, block.data(), block.size(), RSA_NO_PADDING);
}

std::string Hex(const std::vector<uint8_t>& b) {
  static const char* kHex = "0123456789abcdef";
  std::string out;
  for (uint8_t c : b) {
    out.push_back(kHex[c >> 4]);
    out.push_back(kHex[c & 15]);
  }
  return out;
}

}  // namespace testkit::sim
