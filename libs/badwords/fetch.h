// The dictionary's HTTP GET and HEAD on libcurl (blocking; the start-up task and the
// refresher thread call it). Server certificates are always verified; proxy settings come
// from HTTP_PROXY/HTTPS_PROXY/NO_PROXY in either case, and loopback hosts never go through
// a proxy.
#pragma once

#include <chrono>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "libs/utils/error.h"

namespace badwords {

struct FetchResult {
  long status = 0;
  std::vector<std::pair<std::string, std::string>> headers;  // names as received
  std::string body;
  // The header's value (names match without regard to case); empty when absent.
  std::string Header(std::string_view name) const;
};

struct FetchOptions {
  std::chrono::milliseconds timeout{30000};
  std::string ca_file;  // extra trust anchors (tests); verification stays on
  size_t max_body = 64 << 20;
};

// One request; a transport failure (time-out, broken transfer, refused TLS) is an error
// whose text is libcurl's description.
utils::Result<FetchResult> Fetch(std::string_view method, const std::string& url,
                                 const FetchOptions& opt);

// The URL without its query, fragment and user info, for log lines and error texts.
std::string RedactURL(std::string_view url);

}  // namespace badwords
