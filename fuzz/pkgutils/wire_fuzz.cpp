// Fuzzes the wire-string readers: any bytes and start positions, never a read past the
// input (ASan watches), and results consistent with what was consumed.
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "internal/pkg/utils/wire.h"

using namespace brisend::utils;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 2) return 0;
  const size_t start = data[0] % 64;
  const size_t length = data[1] % 64;
  // Copy into an exact-size heap buffer so any overread is caught.
  uint8_t* copy = static_cast<uint8_t*>(std::malloc(size - 2 ? size - 2 : 1));
  for (size_t i = 2; i < size; ++i) copy[i - 2] = data[i];
  Bytes buf(copy, size - 2);

  auto [units, n16] = GetUint16Slice(buf, start);
  if (n16 != 0 && (n16 != units.size() * 2 + 2 || start + n16 > buf.size())) std::abort();
  auto [bytes, n8] = GetUint8Slice(buf, start);
  if (n8 != 0 && (n8 != bytes.size() + 1 || start + n8 > buf.size())) std::abort();
  auto [text, ns] = GetString(buf, start);
  if (ns != n8 || text.size() != bytes.size()) std::abort();
  std::string ex = GetStringEx(buf);
  if (ex.size() > buf.size()) std::abort();
  auto fixed = GetUint16SliceWithLength(buf, start, length);
  if (!fixed.empty() && fixed.size() != length) std::abort();
  std::string s = Uint16s2String(fixed, 0);
  std::string s2 = Uint16s2String(units, start % 4);
  // Round trip through the writer never grows past the field.
  auto field = Uint16Field(s, length);
  if (field.size() != length) std::abort();
  (void)s2;
  std::free(copy);
  return 0;
}
