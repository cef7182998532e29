// Proxy choice for outbound libcurl transfers, from the environment: HTTPS_PROXY for https
// URLs, HTTP_PROXY for the rest (upper case first, then lower case), none for a host that
// NO_PROXY lists and never for a loopback host.
#pragma once

#include <string>
#include <string_view>

namespace curlx {

// The proxy URL to use for url; "" for a direct connection.
std::string ProxyFor(std::string_view url);

}  // namespace curlx
