// Raw RSA public-key operation with OpenSSL big numbers.
#include "internal/pkg/gorsa/gorsa.h"

#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/decoder.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>

namespace brisend::gorsa {

struct RSASecurity::Key {
  BIGNUM* n = nullptr;
  BIGNUM* e = nullptr;
  ~Key() {
    BN_free(n);
    BN_free(e);
  }
};

namespace {

struct BnFree {
  void operator()(BIGNUM* b) const { BN_free(b); }
};
using Bn = std::unique_ptr<BIGNUM, BnFree>;

const ::utils::Error kNoKey("Please set the public key in advance");
// PKCS#1 v1.5 asks for at least 8 padding bytes.
constexpr size_t kMinPadding = 8;

}  // namespace

RSASecurity::RSASecurity() = default;
RSASecurity::~RSASecurity() = default;
RSASecurity::RSASecurity(RSASecurity&&) noexcept = default;

::utils::Error RSASecurity::SetPublicKey(std::string_view pub_str) {
  pubkey.reset();
  BIO* bio = BIO_new_mem_buf(pub_str.data(), static_cast<int>(pub_str.size()));
  char* name = nullptr;
  char* header = nullptr;
  unsigned char* der = nullptr;
  long len = 0;
  int got = bio ? PEM_read_bio(bio, &name, &header, &der, &len) : 0;
  BIO_free(bio);
  OPENSSL_free(name);
  OPENSSL_free(header);
  if (got != 1) {
    ERR_clear_error();
    return ::utils::Error("public key error: no PEM block");
  }
  EVP_PKEY* pkey = nullptr;
  OSSL_DECODER_CTX* d = OSSL_DECODER_CTX_new_for_pkey(&pkey, "DER", "SubjectPublicKeyInfo", nullptr,
                                                      EVP_PKEY_PUBLIC_KEY, nullptr, nullptr);
  const unsigned char* p = der;
  size_t left = static_cast<size_t>(len);
  bool ok = d && OSSL_DECODER_from_data(d, &p, &left) && left == 0;
  OSSL_DECODER_CTX_free(d);
  OPENSSL_free(der);
  ERR_clear_error();
  if (!ok || !pkey) {
    EVP_PKEY_free(pkey);
    return ::utils::Error("x509: failed to parse public key");
  }
  if (!EVP_PKEY_is_a(pkey, "RSA")) {
    EVP_PKEY_free(pkey);
    return ::utils::Error("x509: public key is not an RSA key");
  }
  auto k = std::make_unique<Key>();
  EVP_PKEY_get_bn_param(pkey, OSSL_PKEY_PARAM_RSA_N, &k->n);
  EVP_PKEY_get_bn_param(pkey, OSSL_PKEY_PARAM_RSA_E, &k->e);
  EVP_PKEY_free(pkey);
  if (!k->n || !k->e) return ::utils::Error("x509: failed to parse public key");
  pubkey = std::move(k);
  pubStr = std::string(pub_str);
  return {};
}

::utils::Result<std::vector<uint8_t>> RSASecurity::PubKeyDECRYPT(std::span<const uint8_t> input,
                                                                 Padding padding) const {
  if (!pubkey) return kNoKey;
  const size_t k = static_cast<size_t>(BN_num_bytes(pubkey->n));
  std::vector<uint8_t> out;
  if (input.empty()) return out;
  std::unique_ptr<BN_CTX, decltype(&BN_CTX_free)> ctx(BN_CTX_new(), &BN_CTX_free);
  std::vector<uint8_t> block(k);
  for (size_t off = 0; off < input.size(); off += k) {
    if (input.size() - off < k) return ::utils::Error("data length error");
    Bn c(BN_bin2bn(input.data() + off, static_cast<int>(k), nullptr));
    // A value not below the modulus is no valid RSA value.
    if (BN_cmp(c.get(), pubkey->n) >= 0) {
      return ::utils::Error("message too long for RSA public key size");
    }
    Bn m(BN_new());
    if (!m || !BN_mod_exp(m.get(), c.get(), pubkey->e, pubkey->n, ctx.get()) ||
        BN_bn2binpad(m.get(), block.data(), static_cast<int>(k)) < 0) {
      return ::utils::Error("rsa public operation failed");
    }
    if (block[0] != 0) return ::utils::Error("data broken, first byte is not zero");
    const bool strict = padding == Padding::Strict;
    if (block[1] != 1 && (strict || block[1] != 0)) {
      return ::utils::Error("data is not encrypted by the private key");
    }
    size_t z = 2;
    while (z < k && block[z] != 0) {
      if (strict && block[z] != 0xFF) return ::utils::Error("data broken, bad padding");
      ++z;
    }
    if (z >= k) return ::utils::Error("data broken, no zero byte after the padding");
    if (strict && z - 2 < kMinPadding) return ::utils::Error("data broken, bad padding");
    out.insert(out.end(), block.begin() + static_cast<std::ptrdiff_t>(z + 1), block.end());
  }
  return out;
}

::utils::Result<std::string> PublicDecryptNotBase64Key(std::span<const uint8_t> data,
                                                       std::string_view public_key,
                                                       Padding padding) {
  RSASecurity sec;
  if (sec.SetPublicKey(public_key)) return kNoKey;
  auto out = sec.PubKeyDECRYPT(data, padding);
  if (!out) return out.error();
  return std::string(out->begin(), out->end());
}

}  // namespace brisend::gorsa
