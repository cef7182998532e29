// RSA with PKCS#1 v1.5 padding on OpenSSL 3: a Cipher over a key pair (private key as PKCS#1
// or PKCS#8, public key as PKIX) with encryption, decryption, signing and verification.
// Stateless between calls; a Cipher may be shared by any number of threads.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "libs/utils/error.h"

namespace utils::rsa {

namespace constant {
// The format of the private key's body: 0 PKCS#1, 1 PKCS#8.
enum class Type : int { PKCS1 = 0, PKCS8 = 1 };
}  // namespace constant

// Hash identifiers in the platform's numbering.
enum class Hash : unsigned { MD5 = 2, SHA1 = 3, SHA224 = 4, SHA256 = 5, SHA384 = 6, SHA512 = 7 };

using Bytes = std::vector<uint8_t>;

class Cipher {
 public:
  virtual ~Cipher() = default;
  virtual utils::Result<Bytes> Decrypt(std::span<const uint8_t> ciphertext) const = 0;
  virtual utils::Result<Bytes> Encrypt(std::span<const uint8_t> plaintext) const = 0;
  virtual utils::Result<Bytes> Sign(std::span<const uint8_t> src, Hash hash) const = 0;
  virtual utils::Error Verify(std::span<const uint8_t> src, std::span<const uint8_t> sign,
                              Hash hash) const = 0;
};

// From PEM texts: the body of the first PEM block of each ("private key error" / "public key
// error" when there is none), then New with the first t or PKCS#8.
utils::Result<std::shared_ptr<Cipher>> NewDefault(std::string_view private_key_pem,
                                                  std::string_view public_key_pem,
                                                  std::initializer_list<int> t = {});
// From DER bodies; a private key type other than 0 or 1 gives "unsupport private key type".
utils::Result<std::shared_ptr<Cipher>> New(std::span<const uint8_t> private_key,
                                           std::span<const uint8_t> public_key, int type);

// The DER body of the first PEM block in text; empty when there is none.
Bytes FirstPEMBody(std::string_view text);

}  // namespace utils::rsa
