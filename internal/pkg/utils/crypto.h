// The password digest and AES-GCM sealing. Stateless; any thread.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "libs/utils/error.h"

namespace brisend::utils {

// t rounds of upper-case hex MD5 over the text; t <= 0 returns the input unchanged.
std::string PasswordMd5(std::string_view str, int t);

// Seals raw with AES-GCM (key of 16, 24 or 32 bytes; 12-byte random nonce, 16-byte tag, no
// additional data): nonce || ciphertext || tag.
::utils::Result<std::vector<uint8_t>> AESGcmEncrypt(std::span<const uint8_t> raw,
                                                    std::span<const uint8_t> key32B);
// Opens what AESGcmEncrypt sealed.
::utils::Result<std::vector<uint8_t>> AESGcmDecrypt(std::span<const uint8_t> encrypted_data,
                                                    std::span<const uint8_t> key32B);

// Lower-case hex of the bytes.
std::string HexEncode(std::span<const uint8_t> b);
// Hex digits of either case to bytes. Errors: "encoding/hex: invalid byte: U+0078 'x'" for
// the first byte that is no hex digit, "encoding/hex: odd length hex string".
::utils::Result<std::vector<uint8_t>> HexDecode(std::string_view s);

}  // namespace brisend::utils
