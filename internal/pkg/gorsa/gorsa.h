// Recovers data a peer produced with its RSA private key: the raw public-key operation on
// each modulus-sized piece, then removal of the type-1 style padding
//   00 | 00 or 01 | padding bytes (not examined) | 00 | data
// Values not below the modulus are refused. Stateless; any thread.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "libs/utils/error.h"

namespace brisend::gorsa {

// data is raw bytes; publicKey a PEM text holding a PKIX RSA public key.
::utils::Result<std::string> PublicDecryptNotBase64Key(std::span<const uint8_t> data,
                                                       std::string_view public_key);

class RSASecurity {
 public:
  RSASecurity();
  ~RSASecurity();
  RSASecurity(RSASecurity&&) noexcept;
  // Keeps the text and the parsed key; the parse error otherwise (and no key is kept).
  ::utils::Error SetPublicKey(std::string_view pub_str);
  ::utils::Result<std::vector<uint8_t>> PubKeyDECRYPT(std::span<const uint8_t> input) const;

 private:
  struct Key;
  std::string pubStr;
  std::string priStr;
  std::unique_ptr<Key> pubkey;
};

}  // namespace brisend::gorsa
