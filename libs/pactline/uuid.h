// Connection identifiers (RFC 4122 version-1 UUIDs) and IPv4 text/number conversions.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>

#include "libs/utils/error.h"

namespace pactline {

// 16 raw bytes; connection GUIDs, route-header GUIDs and split-message GUIDs.
struct UUID {
  std::array<std::uint8_t, 16> bytes{};

  // 8-4-4-4-12 lower-case hex with dashes (36 characters).
  std::string String() const;
  // The same 32 hex digits without dashes.
  std::string Str() const;
  // CRC-32 (IEEE) of the 16 bytes; the "rid" of log lines.
  std::uint32_t Int() const;
  bool IsZero() const;

  friend bool operator==(const UUID&, const UUID&) = default;
  friend auto operator<=>(const UUID&, const UUID&) = default;
};

struct UUIDHash {
  std::size_t operator()(const UUID& u) const noexcept { return u.Int(); }
};

// A new time-based UUID. On a generator failure the (all-zero) UUID comes back with an error.
// Any thread.
std::pair<UUID, utils::Error> GenerateUUID();

// Dotted IPv4 or IPv4-mapped IPv6 text as a number, first octet most significant; 0 otherwise.
std::uint32_t Ip2long(std::string_view text);
// "%d.%d.%d.%d", most significant octet first.
std::string Long2ip(std::uint32_t ip);

}  // namespace pactline
