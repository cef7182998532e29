// Raw public-key recovery: blocks made here with the private exponent, edge cases of the
// padding, piece lengths and the modulus bound.
#include <gtest/gtest.h>
#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rsa.h>

#include "internal/pkg/gorsa/gorsa.h"

using namespace brisend::gorsa;
using Bytes = std::vector<uint8_t>;

namespace {

struct TestKey {
  EVP_PKEY* pkey = nullptr;
  BIGNUM *n = nullptr, *d = nullptr;
  std::string pub_pem;
  TestKey() {
    pkey = EVP_RSA_gen(1024);
    EVP_PKEY_get_bn_param(pkey, OSSL_PKEY_PARAM_RSA_N, &n);
    EVP_PKEY_get_bn_param(pkey, OSSL_PKEY_PARAM_RSA_D, &d);
    BIO* b = BIO_new(BIO_s_mem());
    PEM_write_bio_PUBKEY(b, pkey);
    char* p = nullptr;
    long len = BIO_get_mem_data(b, &p);
    pub_pem.assign(p, static_cast<size_t>(len));
    BIO_free(b);
  }
  ~TestKey() {
    BN_free(n);
    BN_free(d);
    EVP_PKEY_free(pkey);
  }
  // c = m^d mod n for a 128-byte block m.
  Bytes Raw(const Bytes& m) const {
    BN_CTX* ctx = BN_CTX_new();
    BIGNUM* bm = BN_bin2bn(m.data(), static_cast<int>(m.size()), nullptr);
    BIGNUM* c = BN_new();
    BN_mod_exp(c, bm, d, n, ctx);
    Bytes out(128);
    BN_bn2binpad(c, out.data(), 128);
    BN_free(bm);
    BN_free(c);
    BN_CTX_free(ctx);
    return out;
  }
  Bytes Modulus() const {
    Bytes out(128);
    BN_bn2binpad(n, out.data(), 128);
    return out;
  }
};

const TestKey& Key() {
  static TestKey k;
  return k;
}

// 00 t FF..FF 00 data, 128 bytes.
Bytes Block(uint8_t first, uint8_t type, const std::string& data) {
  Bytes b(128, 0xFF);
  b[0] = first;
  b[1] = type;
  b[128 - data.size() - 1] = 0;
  std::copy(data.begin(), data.end(), b.end() - static_cast<std::ptrdiff_t>(data.size()));
  return b;
}

Bytes Cat(Bytes a, const Bytes& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

}  // namespace

TEST(Gorsa, Pieces) {
  const TestKey& k = Key();
  Bytes last_zero(128, 0xFF);
  last_zero[0] = 0;
  last_zero[1] = 1;
  last_zero[127] = 0;
  Bytes no_zero(128, 0xFF);
  no_zero[0] = 0;
  no_zero[1] = 1;
  struct Case {
    const char* name;
    Bytes data;
    std::string want;  // output, or the error text
    bool ok;
  };
  const Case cases[] = {
      {"one piece", k.Raw(Block(0, 1, "abc")), "abc", true},
      {"type 0 also accepted", k.Raw(Block(0, 0, "xy")), "xy", true},
      {"two pieces joined", Cat(k.Raw(Block(0, 1, "abc")), k.Raw(Block(0, 1, "def"))), "abcdef",
       true},
      {"empty data", {}, "", true},
      {"zero in the last position", k.Raw(last_zero), "", true},
      {"second piece short", Cat(k.Raw(Block(0, 1, "abc")), Bytes(72, 1)), "data length error",
       false},
      {"type 2", k.Raw(Block(0, 2, "abc")), "data is not encrypted by the private key", false},
      {"first byte not zero", k.Raw(Block(1, 1, "abc")), "data broken, first byte is not zero",
       false},
      {"equal to the modulus", k.Modulus(), "message too long for RSA public key size", false},
      {"above the modulus", Bytes(128, 0xFF), "message too long for RSA public key size", false},
      {"no zero after padding", k.Raw(no_zero), "no zero byte", false},
  };
  for (const auto& c : cases) {
    auto res = PublicDecryptNotBase64Key(c.data, k.pub_pem);
    if (c.ok) {
      ASSERT_TRUE(res) << c.name << ": " << res.error().Text();
      EXPECT_EQ(*res, c.want) << c.name;
    } else {
      ASSERT_FALSE(res) << c.name;
      EXPECT_NE(res.error().Text().find(c.want), std::string::npos)
          << c.name << ": " << res.error().Text();
    }
  }
}

TEST(Gorsa, KeyRefused) {
  EVP_PKEY* ec = EVP_EC_gen("P-256");
  BIO* b = BIO_new(BIO_s_mem());
  PEM_write_bio_PUBKEY(b, ec);
  char* p = nullptr;
  long len = BIO_get_mem_data(b, &p);
  std::string ec_pem(p, static_cast<size_t>(len));
  BIO_free(b);
  EVP_PKEY_free(ec);
  Bytes data(128, 1);
  for (const std::string& key : {ec_pem, std::string("no pem"), std::string()}) {
    EXPECT_EQ(PublicDecryptNotBase64Key(data, key).error().Text(),
              "Please set the public key in advance");
  }
  RSASecurity sec;
  EXPECT_EQ(sec.PubKeyDECRYPT(data).error().Text(), "Please set the public key in advance");
  EXPECT_TRUE(sec.SetPublicKey(ec_pem));
  EXPECT_FALSE(sec.SetPublicKey(Key().pub_pem));
  EXPECT_TRUE(sec.PubKeyDECRYPT(Key().Raw(Block(0, 1, "ok"))));
}

// The strict check takes only a PKCS#1 v1.5 signature block: type 1, eight or more FF bytes,
// a zero separator.
TEST(Gorsa, StrictPadding) {
  const TestKey& k = Key();
  Bytes short_pad(128, 0);
  short_pad[1] = 1;
  std::fill(short_pad.begin() + 2, short_pad.begin() + 9, 0xFF);  // 7 FF bytes, then 00
  Bytes eight_pad = short_pad;
  eight_pad[9] = 0xFF;  // 8 FF bytes, then 00 and data of zeros
  Bytes not_ff = Block(0, 1, "abc");
  not_ff[40] = 0xFE;
  struct Case {
    const char* name;
    Bytes data;
    std::string want;
    bool ok;
  };
  const Case cases[] = {
      {"signature block", k.Raw(Block(0, 1, "abc")), "abc", true},
      {"two blocks", Cat(k.Raw(Block(0, 1, "ab")), k.Raw(Block(0, 1, "c"))), "abc", true},
      {"eight padding bytes", k.Raw(eight_pad), std::string(117, '\0'), true},
      {"type 0", k.Raw(Block(0, 0, "abc")), "data is not encrypted by the private key", false},
      {"type 2", k.Raw(Block(0, 2, "abc")), "data is not encrypted by the private key", false},
      {"padding byte not FF", k.Raw(not_ff), "data broken, bad padding", false},
      {"seven padding bytes", k.Raw(short_pad), "data broken, bad padding", false},
      {"first byte not zero", k.Raw(Block(1, 1, "abc")), "data broken, first byte is not zero",
       false},
  };
  for (const auto& c : cases) {
    auto res = PublicDecryptNotBase64Key(c.data, k.pub_pem, Padding::Strict);
    if (c.ok) {
      ASSERT_TRUE(res) << c.name << ": " << res.error().Text();
      EXPECT_EQ(*res, c.want) << c.name;
    } else {
      ASSERT_FALSE(res) << c.name;
      EXPECT_EQ(res.error().Text(), c.want) << c.name;
    }
  }
}
