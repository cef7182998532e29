// UUID text forms, the version-1 generator (libuuid) and IPv4 conversions.
#include "libs/pactline/uuid.h"

#include <arpa/inet.h>
#include <uuid/uuid.h>
#include <zlib.h>

#include <cstdio>
#include <cstring>

namespace pactline {

namespace {
constexpr char kHex[] = "0123456789abcdef";
}

std::string UUID::String() const {
  std::string s;
  s.reserve(36);
  for (std::size_t i = 0; i < 16; ++i) {
    if (i == 4 || i == 6 || i == 8 || i == 10) s.push_back('-');
    s.push_back(kHex[bytes[i] >> 4]);
    s.push_back(kHex[bytes[i] & 15]);
  }
  return s;
}

std::string UUID::Str() const {
  std::string s;
  s.reserve(32);
  for (auto b : bytes) {
    s.push_back(kHex[b >> 4]);
    s.push_back(kHex[b & 15]);
  }
  return s;
}

std::uint32_t UUID::Int() const {
  return static_cast<std::uint32_t>(crc32(0L, bytes.data(), static_cast<uInt>(bytes.size())));
}

bool UUID::IsZero() const {
  for (auto b : bytes)
    if (b) return false;
  return true;
}

std::pair<UUID, utils::Error> GenerateUUID() {
  UUID u;
  uuid_t raw;
  // The time-safe variant needs the uuidd daemon; the plain time-based one is enough here.
  uuid_generate_time(raw);
  std::memcpy(u.bytes.data(), raw, 16);
  if ((u.bytes[6] >> 4) != 1)
    return {UUID{}, utils::Error("uuid: time-based generator unavailable")};
  return {u, {}};
}

std::uint32_t Ip2long(std::string_view text) {
  if (text.empty() || text.size() > 64) return 0;
  char buf[65];
  std::memcpy(buf, text.data(), text.size());
  buf[text.size()] = 0;
  unsigned char a[16];
  if (inet_pton(AF_INET, buf, a) == 1) {
    return (std::uint32_t(a[0]) << 24) | (std::uint32_t(a[1]) << 16) | (std::uint32_t(a[2]) << 8) |
           a[3];
  }
  if (inet_pton(AF_INET6, buf, a) == 1) {
    static constexpr unsigned char kMapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xFF, 0xFF};
    if (std::memcmp(a, kMapped, 12) != 0) return 0;
    return (std::uint32_t(a[12]) << 24) | (std::uint32_t(a[13]) << 16) |
           (std::uint32_t(a[14]) << 8) | a[15];
  }
  return 0;
}

std::string Long2ip(std::uint32_t ip) {
  char buf[16];
  std::snprintf(buf, sizeof buf, "%u.%u.%u.%u", ip >> 24, (ip >> 16) & 255, (ip >> 8) & 255,
                ip & 255);
  return buf;
}

}  // namespace pactline
