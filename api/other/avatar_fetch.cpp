// The checked avatar fetch.
#include "api/other/avatar_fetch.h"

#include <curl/curl.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <memory>

#include "internal/pkg/httpclient/engine.h"
#include "internal/pkg/log/log.h"
#include "libs/utils/gofmt.h"

namespace brisend::other {
namespace {

bool InV4(uint32_t v, uint32_t net, int bits) {
  uint32_t mask = bits == 0 ? 0 : ~uint32_t{0} << (32 - bits);
  return (v & mask) == (net & mask);
}

constexpr uint32_t V4(uint8_t a, uint8_t b, uint8_t c, uint8_t d) {
  return uint32_t{a} << 24 | uint32_t{b} << 16 | uint32_t{c} << 8 | d;
}

bool PublicV4(uint32_t v) {
  static constexpr struct {
    uint32_t net;
    int bits;
  } kRefused[] = {
      {V4(0, 0, 0, 0), 8},        // this network
      {V4(10, 0, 0, 0), 8},       // private
      {V4(100, 64, 0, 0), 10},    // shared address space (a cloud metadata service: .100.200)
      {V4(127, 0, 0, 0), 8},      // loopback
      {V4(169, 254, 0, 0), 16},   // link-local (metadata services: 169.254.169.254)
      {V4(172, 16, 0, 0), 12},    // private
      {V4(192, 0, 0, 0), 24},     // protocol assignments
      {V4(192, 0, 2, 0), 24},     // documentation
      {V4(192, 88, 99, 0), 24},   // 6to4 relay anycast
      {V4(192, 168, 0, 0), 16},   // private
      {V4(198, 18, 0, 0), 15},    // benchmarking
      {V4(198, 51, 100, 0), 24},  // documentation
      {V4(203, 0, 113, 0), 24},   // documentation
      {V4(224, 0, 0, 0), 4},      // multicast
      {V4(240, 0, 0, 0), 4},      // reserved, broadcast
  };
  return std::none_of(std::begin(kRefused), std::end(kRefused),
                      [v](const auto& r) { return InV4(v, r.net, r.bits); });
}

uint32_t V4At(const std::array<unsigned char, 16>& b, size_t at) {
  return uint32_t{b[at]} << 24 | uint32_t{b[at + 1]} << 16 | uint32_t{b[at + 2]} << 8 | b[at + 3];
}

bool PublicV6(const std::array<unsigned char, 16>& b) {
  auto zeros = [&](size_t from, size_t to) {
    return std::all_of(b.begin() + static_cast<long>(from), b.begin() + static_cast<long>(to),
                       [](unsigned char c) { return c == 0; });
  };
  // IPv4 carried inside IPv6 is judged as that IPv4 address.
  if (zeros(0, 10) && b[10] == 0xFF && b[11] == 0xFF) return PublicV4(V4At(b, 12));  // mapped
  if (zeros(0, 12)) return false;  // ::, ::1 and the deprecated IPv4-compatible form
  if (b[0] == 0x00 && b[1] == 0x64 && b[2] == 0xFF && b[3] == 0x9B) {  // 64:ff9b::/96 NAT64
    return zeros(4, 12) && PublicV4(V4At(b, 12));
  }
  if (b[0] == 0x20 && b[1] == 0x02) return PublicV4(V4At(b, 2));                   // 2002::/16 6to4
  if (b[0] == 0x20 && b[1] == 0x01 && b[2] == 0x00 && b[3] == 0x00) return false;  // Teredo
  if (b[0] == 0x20 && b[1] == 0x01 && b[2] == 0x0D && b[3] == 0xB8) return false;  // docs
  if (b[0] == 0x01 && b[1] == 0x00 && zeros(2, 8)) return false;  // 100::/64 discard
  if ((b[0] & 0xFE) == 0xFC) return false;                        // fc00::/7 unique-local
  if (b[0] == 0xFE && (b[1] & 0xC0) == 0x80) return false;        // fe80::/10 link-local
  if (b[0] == 0xFE && (b[1] & 0xC0) == 0xC0) return false;        // fec0::/10 site-local
  if (b[0] == 0xFF) return false;                                 // multicast
  return true;
}

std::string Lower(std::string_view s) {
  std::string out(s);
  std::transform(out.begin(), out.end(), out.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return out;
}

using CurlURL = std::unique_ptr<CURLU, decltype(&curl_url_cleanup)>;

// The host of a URL as libcurl reads it (brackets of an IPv6 literal removed, lower case);
// empty when it does not parse.
std::string HostOf(const std::string& url) {
  CurlURL u(curl_url(), &curl_url_cleanup);
  if (!u || curl_url_set(u.get(), CURLUPART_URL, url.c_str(), 0) != CURLUE_OK) return {};
  char* host = nullptr;
  if (curl_url_get(u.get(), CURLUPART_HOST, &host, 0) != CURLUE_OK) return {};
  std::string h = host;
  curl_free(host);
  if (h.size() >= 2 && h.front() == '[' && h.back() == ']') h = h.substr(1, h.size() - 2);
  return Lower(h);
}

// The redirect target: location resolved against the URL that answered it.
::utils::Result<std::string> Resolve(const std::string& base, const std::string& location) {
  CurlURL u(curl_url(), &curl_url_cleanup);
  if (!u || curl_url_set(u.get(), CURLUPART_URL, base.c_str(), 0) != CURLUE_OK ||
      curl_url_set(u.get(), CURLUPART_URL, location.c_str(), 0) != CURLUE_OK) {
    return ::utils::Errorf("Get %q: bad redirect location", log::RedactURL(base));
  }
  char* out = nullptr;
  if (curl_url_get(u.get(), CURLUPART_URL, &out, 0) != CURLUE_OK) {
    return ::utils::Errorf("Get %q: bad redirect location", log::RedactURL(base));
  }
  std::string s = out;
  curl_free(out);
  return s;
}

bool IsRedirect(int status) {
  return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

bool AnyPeer(const sockaddr*) {
  return true;
}
bool PublicPeer(const sockaddr* sa) {
  return IsPublicAddress(sa);
}

}  // namespace

bool IsPublicAddress(const boost::asio::ip::address& a) {
  if (a.is_v4()) return PublicV4(a.to_v4().to_uint());
  return PublicV6(a.to_v6().to_bytes());
}

bool IsPublicAddress(const sockaddr* sa) {
  if (!sa) return false;
  if (sa->sa_family == AF_INET) {
    const auto* in = reinterpret_cast<const sockaddr_in*>(sa);
    return PublicV4(ntohl(in->sin_addr.s_addr));
  }
  if (sa->sa_family == AF_INET6) {
    const auto* in6 = reinterpret_cast<const sockaddr_in6*>(sa);
    std::array<unsigned char, 16> b{};
    std::memcpy(b.data(), &in6->sin6_addr, b.size());
    return PublicV6(b);
  }
  return false;  // anything but IP (a Unix socket) is never a public peer
}

bool LooksLikeImage(std::string_view b) {
  auto starts = [&](std::string_view p) { return b.substr(0, p.size()) == p; };
  if (starts("\xFF\xD8\xFF")) return true;                              // JPEG
  if (starts("\x89PNG\r\n\x1A\n")) return true;                         // PNG
  if (starts("GIF87a") || starts("GIF89a")) return true;                // GIF
  return b.size() >= 12 && starts("RIFF") && b.substr(8, 4) == "WEBP";  // WebP
}

boost::asio::awaitable<::utils::Result<std::string>> FetchAvatar(std::string url,
                                                                 AvatarFetchOptions opt) {
  httpclient::Context ctx = httpclient::Context::WithTimeout(opt.timeout);
  std::string current = std::move(url);
  for (int hop = 0;; ++hop) {
    std::string host = HostOf(current);
    bool allowed =
        !host.empty() && std::any_of(opt.allowHosts.begin(), opt.allowHosts.end(),
                                     [&](const std::string& h) { return Lower(h) == host; });
    httpclient::Request req;
    req.method = "GET";
    req.url = current;
    req.ctx = ctx;
    req.follow_redirects = false;
    // Always set, so that the transfer stays direct and on fresh connections.
    req.allow_peer = allowed ? &AnyPeer : &PublicPeer;
    httpclient::Transport tr;
    tr.use_proxy = false;
    tr.share_connections = false;
    tr.max_body = opt.maxBytes;
    auto res = co_await httpclient::AsyncPerform(std::move(req), tr);
    if (!res) co_return res.error();
    if (IsRedirect(res->status_code)) {
      std::string location = res->Header("Location");
      if (!location.empty()) {
        if (hop >= opt.maxRedirects) {
          co_return ::utils::Errorf("Get %q: stopped after %d redirects", log::RedactURL(current),
                                    opt.maxRedirects);
        }
        auto next = Resolve(current, location);
        if (!next) co_return next.error();
        current = std::move(*next);
        continue;
      }
    }
    if (res->status_code != 200) co_return ::utils::Error(res->status);
    if (!LooksLikeImage(res->body)) {
      co_return ::utils::Errorf("Get %q: not an image", log::RedactURL(current));
    }
    co_return std::move(res->body);
  }
}

}  // namespace brisend::other
