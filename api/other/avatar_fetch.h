// Fetching an avatar from an address that a client or a channel gave. The address is outside
// input, so the fetch may reach only the public internet:
//   - http and https only, on every hop; redirects are followed here, each one checked again;
//   - every address a hop connects to is checked as it is dialled (the transfer resolves the
//     name once and connects to what it checked): unspecified, loopback, private, shared
//     (100.64/10, where one cloud's metadata service lives), link-local (169.254.169.254),
//     unique-local, multicast and reserved addresses are refused, IPv4 inside IPv6 judged as
//     IPv4; hosts in allowHosts skip the address check (test setups);
//   - a direct connection (a proxy would dial on our behalf, unchecked);
//   - one deadline for all hops, a body cap, status 200 only, and a body that is an image by
//     its leading bytes.
// Stateless; any thread.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/address.hpp>
#include <chrono>
#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "libs/utils/error.h"

struct sockaddr;

namespace brisend::other {

inline constexpr size_t kAvatarMaxBytes = 2 << 20;
inline constexpr std::chrono::seconds kAvatarFetchTimeout{4};
inline constexpr int kAvatarMaxRedirects = 5;

struct AvatarFetchOptions {
  std::vector<std::string> allowHosts;  // host of a URL, compared without regard to case
  size_t maxBytes = kAvatarMaxBytes;
  int maxRedirects = kAvatarMaxRedirects;
  std::chrono::milliseconds timeout = kAvatarFetchTimeout;
};

// Whether a client-given URL may reach this address (see above).
bool IsPublicAddress(const boost::asio::ip::address& a);
bool IsPublicAddress(const sockaddr* sa);
// JPEG, PNG, GIF or WebP by the leading bytes.
bool LooksLikeImage(std::string_view body);

// The body of url, or why it was refused. Error texts carry URLs without their query.
boost::asio::awaitable<::utils::Result<std::string>> FetchAvatar(std::string url,
                                                                 AvatarFetchOptions opt);

}  // namespace brisend::other
