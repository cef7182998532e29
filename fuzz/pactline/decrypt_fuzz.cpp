// The cipher: Decrypt never reads or writes out of bounds, and undoes Encrypt.
#include <cstdlib>
#include <cstring>

#include "libs/pactline/des.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::size_t keyLen = std::min<std::size_t>(data[0] % 20, size - 1);
  std::span<const std::uint8_t> key(data + 1, keyLen);
  std::span<const std::uint8_t> body(data + 1 + keyLen, size - 1 - keyLen);
  pactline::Des d;
  auto plain = d.Decrypt(body, key);
  const bool valid = !body.empty() && body.size() <= 512 && body.size() % 8 == 0 && !key.empty();
  if (bool(plain) != valid) std::abort();
  if (!plain) return 0;
  if (plain->size() != 512) std::abort();
  pactline::Des e;
  auto again = e.Encrypt(std::span(plain->data(), body.size()), key);
  if (!again || std::memcmp(again->data(), body.data(), body.size()) != 0) std::abort();
  return 0;
}
