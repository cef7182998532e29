// IPv4 conversions.
#include "internal/pkg/utils/ip.h"

#include <arpa/inet.h>

#include <array>
#include <cstring>
#include <optional>

#include "libs/utils/gofmt.h"

namespace brisend::utils {
namespace {

// The 16-byte form of an IPv4 address given as dotted text or IPv4-mapped IPv6 text.
std::optional<std::array<uint8_t, 16>> Parse16(std::string_view ip) {
  // inet_pton needs zero-terminated text, which a string_view does not promise, so the input is
  // copied. The limit bounds that copy and exceeds the longest IPv6 text.
  if (ip.empty() || ip.size() > 64) return std::nullopt;
  std::string s(ip);
  std::array<uint8_t, 16> out{};
  in_addr a4{};
  if (inet_pton(AF_INET, s.c_str(), &a4) == 1) {
    out[10] = out[11] = 0xFF;
    std::memcpy(out.data() + 12, &a4, 4);
    return out;
  }
  in6_addr a6{};
  if (inet_pton(AF_INET6, s.c_str(), &a6) == 1) {
    std::memcpy(out.data(), &a6, 16);
    static constexpr uint8_t kMapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xFF, 0xFF};
    // Other IPv6 addresses, such as "::1", are rejected here.
    if (std::memcmp(out.data(), kMapped, 12) == 0) return out;
  }
  return std::nullopt;
}

// Gives 0x01020304 for 1.2.3.4. Widening before the shift keeps octets of 128 and above out of the
// sign bit of int.
uint32_t Low32(const std::array<uint8_t, 16>& a) {
  return (uint32_t{a[12]} << 24) | (uint32_t{a[13]} << 16) | (uint32_t{a[14]} << 8) | a[15];
}

// Bounds of the cluster health-check range, made once.
const std::array<uint8_t, 16> kHealthLow = *Parse16("100.64.0.1");
const std::array<uint8_t, 16> kHealthHigh = *Parse16("100.127.255.254");

}  // namespace

uint32_t IP2Long(std::string_view ip) {
  auto a = Parse16(ip);
  return a ? Low32(*a) : 0;
}

std::string Long2IP(uint32_t ip) {
  return ::utils::Sprintf("%d.%d.%d.%d", ip >> 24, (ip >> 16) & 0xFF, (ip >> 8) & 0xFF, ip & 0xFF);
}

bool IsK8SCheckHealthIPv4(std::string_view ip) {
  auto a = Parse16(ip);
  if (!a) return false;
  return *a >= kHealthLow && *a <= kHealthHigh;
}

std::string RemoteIPFrom(std::string_view xff, std::string_view real_ip,
                         std::string_view remote_addr) {
  if (!xff.empty()) return std::string(xff);
  if (!real_ip.empty()) return std::string(real_ip);
  // Searching from the end cuts just the port: "[::1]:80" gives "[::1]", brackets kept.
  auto pos = remote_addr.rfind(':');
  if (pos == std::string_view::npos) return std::string(remote_addr);
  return std::string(remote_addr.substr(0, pos));
}

}  // namespace brisend::utils
