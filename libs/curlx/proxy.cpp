#include "libs/curlx/proxy.h"

#include "libs/curlx/headers.h"

#include <curl/curl.h>

#include <algorithm>
#include <cctype>
#include <cstdlib>

namespace curlx {
namespace {

std::string Env(const char* upper, const char* lower) {
  const char* v = std::getenv(upper);
  if (v && *v) return v;
  v = std::getenv(lower);
  return v ? v : "";
}

bool IsLoopback(std::string_view host) {
  if (!host.empty() && host.front() == '[') host = host.substr(1, host.size() - 2);
  if (IEquals(host, "localhost") || host == "::1") return true;
  if (host.size() > 10 && IEquals(host.substr(host.size() - 10), ".localhost")) return true;
  return host.rfind("127.", 0) == 0;
}

bool NoProxyMatch(std::string_view host) {
  if (!host.empty() && host.front() == '[') host = host.substr(1, host.size() - 2);
  std::string list = Env("NO_PROXY", "no_proxy");
  size_t pos = 0;
  while (pos <= list.size()) {
    size_t comma = list.find(',', pos);
    size_t end = comma == std::string::npos ? list.size() : comma;
    std::string_view e(list.data() + pos, end - pos);
    pos = end + 1;
    while (!e.empty() && e.front() == ' ') e.remove_prefix(1);
    while (!e.empty() && e.back() == ' ') e.remove_suffix(1);
    if (e.empty()) continue;
    if (e == "*") return true;
    if (auto c = e.rfind(':'); c != std::string_view::npos && e.find(':') == c) e = e.substr(0, c);
    if (e.rfind("*.", 0) == 0) e.remove_prefix(1);
    if (!e.empty() && e.front() == '.') e.remove_prefix(1);
    if (IEquals(host, e)) return true;
    if (host.size() > e.size() && host[host.size() - e.size() - 1] == '.' &&
        IEquals(host.substr(host.size() - e.size()), e))
      return true;
  }
  return false;
}

}  // namespace

std::string ProxyFor(std::string_view url) {
  std::string scheme, host;
  CURLU* u = curl_url();
  std::string s(url);
  if (curl_url_set(u, CURLUPART_URL, s.c_str(), 0) == CURLUE_OK) {
    char* p = nullptr;
    if (curl_url_get(u, CURLUPART_SCHEME, &p, 0) == CURLUE_OK) scheme = p, curl_free(p);
    p = nullptr;
    if (curl_url_get(u, CURLUPART_HOST, &p, 0) == CURLUE_OK) host = p, curl_free(p);
  }
  curl_url_cleanup(u);
  if (host.empty() || IsLoopback(host) || NoProxyMatch(host)) return "";
  return IEquals(scheme, "https") ? Env("HTTPS_PROXY", "https_proxy")
                                  : Env("HTTP_PROXY", "http_proxy");
}

}  // namespace curlx
