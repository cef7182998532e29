// Random identifiers from the kernel's random source.
#include "libs/utils/uuid.h"

#include <sys/random.h>

#include <cerrno>

namespace utils {

std::string UUID::Str() const {
  static const char d[] = "0123456789abcdef";
  std::string out(32, '0');
  for (size_t i = 0; i < 16; ++i) {
    out[2 * i] = d[bytes[i] >> 4];
    out[2 * i + 1] = d[bytes[i] & 15];
  }
  return out;
}

UUID GenerateUUID() {
  UUID u;
  size_t got = 0;
  while (got < u.bytes.size()) {
    const ssize_t r = getrandom(u.bytes.data() + got, u.bytes.size() - got, 0);
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) return u;
    got += static_cast<size_t>(r);
  }
  u.bytes[6] = static_cast<uint8_t>((u.bytes[6] & 0x0F) | 0x40);
  u.bytes[8] = static_cast<uint8_t>((u.bytes[8] & 0x3F) | 0x80);
  return u;
}

}  // namespace utils
