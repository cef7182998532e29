// Random (version 4) identifiers of the utility library.
#pragma once

#include <array>
#include <cstdint>
#include <string>

namespace utils {

struct UUID {
  std::array<uint8_t, 16> bytes{};
  // 32 lower-case hex digits, byte 0 first, no dashes.
  std::string Str() const;
};

// 16 bytes from the system's cryptographic random source with the version-4 and RFC 4122
// variant marks; if the source fails, the bytes as it left them, unmarked.
UUID GenerateUUID();

}  // namespace utils
