// IPv4 conversions and the client-address rule for HTTP requests. An IPv4 address as a
// number has its first octet in the most significant byte. Stateless; any thread.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace brisend::utils {

// Dotted IPv4 (or IPv4-mapped IPv6 such as "::ffff:1.2.3.4") to its number; 0 otherwise.
uint32_t IP2Long(std::string_view ip);
// "%d.%d.%d.%d", most significant byte first.
std::string Long2IP(uint32_t ip);
// True for an IPv4 address (plain or mapped) from 100.64.0.1 to 100.127.255.254.
bool IsK8SCheckHealthIPv4(std::string_view ip);

// The client address of an HTTP request: the whole X-Forwarded-For value when not empty,
// else X-Real-IP, else the remote address up to its last ":".
std::string RemoteIPFrom(std::string_view x_forwarded_for, std::string_view x_real_ip,
                         std::string_view remote_addr);

// The same for any header map whose operator[] looks names up without regard to case
// (a Beast request's fields, for instance).
template <class Fields>
std::string GetRemoteIP(const Fields& headers, std::string_view remote_addr) {
  return RemoteIPFrom(std::string_view(headers["X-Forwarded-For"]),
                      std::string_view(headers["X-Real-IP"]), remote_addr);
}

}  // namespace brisend::utils
