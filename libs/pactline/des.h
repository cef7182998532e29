// The protocol's block cipher (our own tables, not the published DES ones) and the byte
// scrambler of mini-game hall tokens.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace pactline {

// One Des per use; not thread-safe (the work buffers and the result are its own).
class Des {
 public:
  static constexpr std::size_t kMaxData = 512;

  Des() = default;

  // Decrypts `data` block by block with the first 8 bytes of `key` (shorter keys are padded
  // with zeros). Nothing when data is empty, longer than 512 bytes or not a multiple of 8,
  // or the key is empty. Otherwise the whole 512-byte buffer: plain text, then zeros.
  std::optional<std::vector<std::uint8_t>> Decrypt(std::span<const std::uint8_t> data,
                                                   std::span<const std::uint8_t> key);
  // The matching encryption (clients and tests use it); same input rules as Decrypt.
  std::optional<std::vector<std::uint8_t>> Encrypt(std::span<const std::uint8_t> data,
                                                   std::span<const std::uint8_t> key);

 private:
  std::optional<std::vector<std::uint8_t>> run(std::span<const std::uint8_t> data,
                                               std::span<const std::uint8_t> key, bool decrypt);
  void makeSubKeys();
  void block(const std::uint8_t in[8], std::uint8_t out[8], bool decrypt) const;

  std::array<std::uint8_t, 768> m_bSubKey{};  // 16 sub-keys of 48 bits, one byte per bit
  std::array<std::uint8_t, 16> m_cDESKey{};
  std::array<std::uint8_t, kMaxData> m_cOpBuff{};
  std::int64_t m_nOpBuffSize = 0;
};

inline Des NewDes() {
  return Des();
}

// Each byte b becomes dEncodeTable[b] written as two lower-case hex digits.
std::string Encode2(std::span<const std::uint8_t> data);

}  // namespace pactline
