// Recovers data a peer produced with its RSA private key: the raw public-key operation on
// each modulus-sized piece, then removal of the type-1 style padding
//   Loose:  00 | 00 or 01 | padding bytes (not examined) | 00 | data
//   Strict: 00 | 01 | at least 8 bytes FF | 00 | data   (PKCS#1 v1.5 signature block)
// Values not below the modulus are refused. Where the recovery proves who made the data,
// use Strict: a loose check lets forged blocks through. Stateless; any thread.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "libs/utils/error.h"

namespace brisend::gorsa {

enum class Padding { Loose, Strict };

// data is raw bytes; publicKey a PEM text holding a PKIX RSA public key.
::utils::Result<std::string> PublicDecryptNotBase64Key(std::span<const uint8_t> data,
                                                       std::string_view public_key,
                                                       Padding padding = Padding::Loose);

class RSASecurity {
 public:
  RSASecurity();
  ~RSASecurity();
  RSASecurity(RSASecurity&&) noexcept;
  // Keeps the text and the parsed key; the parse error otherwise (and no key is kept).
  ::utils::Error SetPublicKey(std::string_view pub_str);
  ::utils::Result<std::vector<uint8_t>> PubKeyDECRYPT(std::span<const uint8_t> input,
                                                      Padding padding = Padding::Loose) const;

 private:
  struct Key;
  std::string pubStr;
  std::string priStr;
  std::unique_ptr<Key> pubkey;
};

}  // namespace brisend::gorsa
