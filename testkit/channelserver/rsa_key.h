// RSA key pairs made at test start for the channel simulators, with their bodies in the
// forms channel settings carry (base64 without the PEM lines), and the private-key
// operations channels sign with. Plain OpenSSL, independent of the server's RSA code.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

typedef struct evp_pkey_st EVP_PKEY;

namespace testkit::sim {

class RsaKey {
 public:
  explicit RsaKey(unsigned bits = 1024);
  ~RsaKey();
  RsaKey(const RsaKey&) = delete;
  RsaKey& operator=(const RsaKey&) = delete;

  // Base64 bodies (one line, no PEM lines): PKCS#1 and PKCS#8 private key, PKIX public key.
  std::string PKCS1Body() const;
  std::string PKCS8Body() const;
  std::string PublicBody() const;
  size_t Size() const;  // modulus bytes

  // PKCS#1 v1.5 signature of data's digest (hash "MD5", "SHA256", ...).
  std::vector<uint8_t> Sign(const std::string& data, const char* hash) const;
  bool Verify(const std::string& data, const std::vector<uint8_t>& sig, const char* hash) const;
  // Type-1 padded private-key blocks of data, cut into pieces of at most Size() - 11 bytes.
  std::vector<uint8_t> PrivateEncrypt(const std::string& data) const;
  // The raw private-key operation on one block of Size() bytes (no padding added).
  std::vector<uint8_t> Raw(const std::vector<uint8_t>& block) const;

 private:
  std::string Encode(int selection, const char* structure) const;
  EVP_PKEY* key_ = nullptr;
};

std::string Hex(const std::vector<uint8_t>& b);

}  // namespace testkit::sim
