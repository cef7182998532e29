// The settings every transfer of the libcurl users starts from: http and https only (also
// after redirects, at most 10), no signals, server certificates always verified.
#pragma once

#include <curl/curl.h>

#include <string>

namespace curlx {

// Sets url and the common settings on h; ca_file (may be empty) adds trust anchors, as tests
// do; it never turns verification off.
void SetCommon(CURL* h, const std::string& url, const std::string& ca_file);

}  // namespace curlx
