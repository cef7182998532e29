// PKCS#1 v1.5 operations through OpenSSL's EVP interface.
#include "libs/utils/rsa/rsa.h"

#include <openssl/decoder.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rsa.h>

namespace utils::rsa {
namespace {

struct PKeyFree {
  void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};
using PKey = std::unique_ptr<EVP_PKEY, PKeyFree>;
struct CtxFree {
  void operator()(EVP_PKEY_CTX* c) const { EVP_PKEY_CTX_free(c); }
};
using PCtx = std::unique_ptr<EVP_PKEY_CTX, CtxFree>;
struct MdCtxFree {
  void operator()(EVP_MD_CTX* c) const { EVP_MD_CTX_free(c); }
};

std::string SslError(const char* what) {
  unsigned long e = ERR_get_error();
  ERR_clear_error();
  if (!e) return what;
  char buf[256];
  ERR_error_string_n(e, buf, sizeof buf);
  return std::string(what) + ": " + buf;
}

PKey Decode(std::span<const uint8_t> der, const char* structure, int selection) {
  EVP_PKEY* pkey = nullptr;
  OSSL_DECODER_CTX* dctx =
      OSSL_DECODER_CTX_new_for_pkey(&pkey, "DER", structure, "RSA", selection, nullptr, nullptr);
  if (!dctx) return nullptr;
  const unsigned char* p = der.data();
  size_t len = der.size();
  int ok = OSSL_DECODER_from_data(dctx, &p, &len);
  OSSL_DECODER_CTX_free(dctx);
  if (!ok || len != 0) {
    EVP_PKEY_free(pkey);
    return nullptr;
  }
  return PKey(pkey);
}

// Skips one DER element header at p; false when malformed. Sets the content length.
bool DerHeader(std::span<const uint8_t> der, size_t& pos, uint8_t& tag, size_t& len) {
  if (pos + 2 > der.size()) return false;
  tag = der[pos++];
  size_t l = der[pos++];
  if (l & 0x80) {
    size_t n = l & 0x7F;
    if (n == 0 || n > 4 || pos + n > der.size()) return false;
    l = 0;
    for (size_t i = 0; i < n; ++i) l = (l << 8) | der[pos++];
  }
  len = l;
  return pos + len <= der.size();
}

// PKCS#1 RSAPrivateKey: SEQUENCE { INTEGER version, INTEGER modulus, ... }; a PKCS#8 body
// has an algorithm SEQUENCE after the version instead.
uint8_t ThirdTag(std::span<const uint8_t> der) {
  size_t pos = 0, len = 0;
  uint8_t tag = 0;
  if (!DerHeader(der, pos, tag, len) || tag != 0x30) return 0;
  if (!DerHeader(der, pos, tag, len) || tag != 0x02) return 0;
  pos += len;
  return DerHeader(der, pos, tag, len) ? tag : 0;
}
bool LooksLikePKCS1(std::span<const uint8_t> der) {
  return ThirdTag(der) == 0x02;
}
bool LooksLikePKCS8(std::span<const uint8_t> der) {
  return ThirdTag(der) == 0x30;
}

const EVP_MD* Digest(Hash h) {
  switch (h) {
    case Hash::MD5:
      return EVP_md5();
    case Hash::SHA1:
      return EVP_sha1();
    case Hash::SHA224:
      return EVP_sha224();
    case Hash::SHA256:
      return EVP_sha256();
    case Hash::SHA384:
      return EVP_sha384();
    case Hash::SHA512:
      return EVP_sha512();
  }
  return nullptr;
}

class pkcsClient : public Cipher {
 public:
  pkcsClient(PKey priv, PKey pub) : privateKey(std::move(priv)), publicKey(std::move(pub)) {}

  utils::Result<Bytes> Decrypt(std::span<const uint8_t> ct) const override {
    PCtx ctx(EVP_PKEY_CTX_new(privateKey.get(), nullptr));
    size_t n = 0;
    if (!ctx || EVP_PKEY_decrypt_init(ctx.get()) <= 0 ||
        EVP_PKEY_CTX_set_rsa_padding(ctx.get(), RSA_PKCS1_PADDING) <= 0 ||
        EVP_PKEY_decrypt(ctx.get(), nullptr, &n, ct.data(), ct.size()) <= 0) {
      return utils::Error(SslError("crypto/rsa: decryption error"));
    }
    Bytes out(n);
    if (EVP_PKEY_decrypt(ctx.get(), out.data(), &n, ct.data(), ct.size()) <= 0) {
      ERR_clear_error();
      return utils::Error("crypto/rsa: decryption error");
    }
    out.resize(n);
    return out;
  }

  utils::Result<Bytes> Encrypt(std::span<const uint8_t> pt) const override {
    PCtx ctx(EVP_PKEY_CTX_new(publicKey.get(), nullptr));
    size_t n = 0;
    if (!ctx || EVP_PKEY_encrypt_init(ctx.get()) <= 0 ||
        EVP_PKEY_CTX_set_rsa_padding(ctx.get(), RSA_PKCS1_PADDING) <= 0 ||
        EVP_PKEY_encrypt(ctx.get(), nullptr, &n, pt.data(), pt.size()) <= 0) {
      return utils::Error(SslError("crypto/rsa: message too long for RSA key size"));
    }
    Bytes out(n);
    if (EVP_PKEY_encrypt(ctx.get(), out.data(), &n, pt.data(), pt.size()) <= 0) {
      return utils::Error(SslError("crypto/rsa: message too long for RSA key size"));
    }
    out.resize(n);
    return out;
  }

  utils::Result<Bytes> Sign(std::span<const uint8_t> src, Hash hash) const override {
    const EVP_MD* md = Digest(hash);
    if (!md) return utils::Error("crypto: requested hash function is unavailable");
    std::unique_ptr<EVP_MD_CTX, MdCtxFree> ctx(EVP_MD_CTX_new());
    EVP_PKEY_CTX* pctx = nullptr;
    size_t n = 0;
    if (!ctx || EVP_DigestSignInit(ctx.get(), &pctx, md, nullptr, privateKey.get()) <= 0 ||
        EVP_PKEY_CTX_set_rsa_padding(pctx, RSA_PKCS1_PADDING) <= 0 ||
        EVP_DigestSign(ctx.get(), nullptr, &n, src.data(), src.size()) <= 0) {
      return utils::Error(SslError("crypto/rsa: signing failed"));
    }
    Bytes out(n);
    if (EVP_DigestSign(ctx.get(), out.data(), &n, src.data(), src.size()) <= 0) {
      return utils::Error(SslError("crypto/rsa: signing failed"));
    }
    out.resize(n);
    return out;
  }

  utils::Error Verify(std::span<const uint8_t> src, std::span<const uint8_t> sig,
                      Hash hash) const override {
    const EVP_MD* md = Digest(hash);
    if (!md) return utils::Error("crypto: requested hash function is unavailable");
    std::unique_ptr<EVP_MD_CTX, MdCtxFree> ctx(EVP_MD_CTX_new());
    EVP_PKEY_CTX* pctx = nullptr;
    if (!ctx || EVP_DigestVerifyInit(ctx.get(), &pctx, md, nullptr, publicKey.get()) <= 0 ||
        EVP_PKEY_CTX_set_rsa_padding(pctx, RSA_PKCS1_PADDING) <= 0 ||
        EVP_DigestVerify(ctx.get(), sig.data(), sig.size(), src.data(), src.size()) != 1) {
      ERR_clear_error();
      return utils::Error("crypto/rsa: verification error");
    }
    return {};
  }

 private:
  PKey privateKey;
  PKey publicKey;
};

}  // namespace

Bytes FirstPEMBody(std::string_view text) {
  BIO* bio = BIO_new_mem_buf(text.data(), static_cast<int>(text.size()));
  char* name = nullptr;
  char* header = nullptr;
  unsigned char* data = nullptr;
  long len = 0;
  Bytes out;
  if (bio && PEM_read_bio(bio, &name, &header, &data, &len) == 1) {
    out.assign(data, data + len);
  }
  ERR_clear_error();
  OPENSSL_free(name);
  OPENSSL_free(header);
  OPENSSL_free(data);
  BIO_free(bio);
  return out;
}

utils::Result<std::shared_ptr<Cipher>> NewDefault(std::string_view private_key_pem,
                                                  std::string_view public_key_pem,
                                                  std::initializer_list<int> t) {
  Bytes priv = FirstPEMBody(private_key_pem);
  if (priv.empty()) return utils::Error("private key error");
  Bytes pub = FirstPEMBody(public_key_pem);
  if (pub.empty()) return utils::Error("public key error");
  int type = t.size() ? *t.begin() : static_cast<int>(constant::Type::PKCS8);
  return New(priv, pub, type);
}

utils::Result<std::shared_ptr<Cipher>> New(std::span<const uint8_t> private_key,
                                           std::span<const uint8_t> public_key, int type) {
  PKey priv;
  if (type == static_cast<int>(constant::Type::PKCS1)) {
    if (LooksLikePKCS1(private_key)) priv = Decode(private_key, "type-specific", EVP_PKEY_KEYPAIR);
    ERR_clear_error();
    if (!priv) return utils::Error("x509: failed to parse PKCS#1 private key");
  } else if (type == static_cast<int>(constant::Type::PKCS8)) {
    // Any PKCS#8 key first, so a key of another algorithm is named as such.
    EVP_PKEY* any = nullptr;
    OSSL_DECODER_CTX* d = OSSL_DECODER_CTX_new_for_pkey(&any, "DER", "PrivateKeyInfo", nullptr,
                                                        EVP_PKEY_KEYPAIR, nullptr, nullptr);
    const unsigned char* p = private_key.data();
    size_t len = private_key.size();
    bool ok = LooksLikePKCS8(private_key) && d && OSSL_DECODER_from_data(d, &p, &len) && len == 0;
    OSSL_DECODER_CTX_free(d);
    ERR_clear_error();
    priv.reset(any);
    if (!ok || !priv) return utils::Error("x509: failed to parse PKCS#8 private key");
    if (!EVP_PKEY_is_a(priv.get(), "RSA"))
      return utils::Error("x509: PKCS#8 key is not an RSA key");
  } else {
    return utils::Error("unsupport private key type");
  }
  EVP_PKEY* any = nullptr;
  OSSL_DECODER_CTX* d = OSSL_DECODER_CTX_new_for_pkey(&any, "DER", "SubjectPublicKeyInfo", nullptr,
                                                      EVP_PKEY_PUBLIC_KEY, nullptr, nullptr);
  const unsigned char* p = public_key.data();
  size_t len = public_key.size();
  bool ok = d && OSSL_DECODER_from_data(d, &p, &len) && len == 0;
  OSSL_DECODER_CTX_free(d);
  ERR_clear_error();
  PKey pub(any);
  if (!ok || !pub) return utils::Error("x509: failed to parse public key");
  if (!EVP_PKEY_is_a(pub.get(), "RSA")) return utils::Error("x509: public key is not an RSA key");
  return std::shared_ptr<Cipher>(std::make_shared<pkcsClient>(std::move(priv), std::move(pub)));
}

}  // namespace utils::rsa
