// Minimal libcurl GET/HEAD for the dictionary.
#include "libs/badwords/fetch.h"

#include <curl/curl.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>

#include "libs/curlx/headers.h"
#include "libs/curlx/proxy.h"
#include "libs/curlx/setup.h"

namespace badwords {
namespace {

struct Sink {
  FetchResult* res;
  size_t max;
  bool too_big = false;
};

size_t OnBody(char* p, size_t sz, size_t n, void* ud) {
  auto* s = static_cast<Sink*>(ud);
  if (s->res->body.size() + sz * n > s->max) {
    s->too_big = true;
    return 0;
  }
  s->res->body.append(p, sz * n);
  return sz * n;
}

size_t OnHeader(char* p, size_t sz, size_t n, void* ud) {
  auto* s = static_cast<Sink*>(ud);
  curlx::AddHeaderLine(s->res->headers, std::string_view(p, sz * n));
  return sz * n;
}

// Set up at program start on the main thread (libcurl's global init is not thread-safe).
const bool g_curl_ready = curl_global_init(CURL_GLOBAL_DEFAULT) == CURLE_OK;
void GlobalInit() {
  (void)g_curl_ready;
}

}  // namespace

std::string FetchResult::Header(std::string_view name) const {
  return curlx::FieldValue(headers, name);
}

std::string RedactURL(std::string_view url) {
  auto cut = url.find_first_of("?#");
  std::string out(url.substr(0, cut));
  auto scheme = out.find("://");
  size_t host_at = scheme == std::string::npos ? 0 : scheme + 3;
  auto slash = out.find('/', host_at);
  auto at = out.rfind('@', slash == std::string::npos ? std::string::npos : slash);
  if (at != std::string::npos && at >= host_at) out.erase(host_at, at + 1 - host_at);
  return out;
}

utils::Result<FetchResult> Fetch(std::string_view method, const std::string& url,
                                 const FetchOptions& opt) {
  GlobalInit();
  std::unique_ptr<CURL, decltype(&curl_easy_cleanup)> h(curl_easy_init(), &curl_easy_cleanup);
  if (!h) return utils::Error("curl init failed");
  FetchResult res;
  Sink sink{&res, opt.max_body};
  char errbuf[CURL_ERROR_SIZE] = {0};
  CURL* c = h.get();
  curlx::SetCommon(c, url, opt.ca_file);
  std::string proxy = curlx::ProxyFor(url);
  curl_easy_setopt(c, CURLOPT_PROXY, proxy.c_str());
  curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, static_cast<long>(opt.timeout.count()));
  curl_easy_setopt(c, CURLOPT_ERRORBUFFER, errbuf);
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, &OnBody);
  curl_easy_setopt(c, CURLOPT_WRITEDATA, &sink);
  curl_easy_setopt(c, CURLOPT_HEADERFUNCTION, &OnHeader);
  curl_easy_setopt(c, CURLOPT_HEADERDATA, &sink);
  if (method == "HEAD") curl_easy_setopt(c, CURLOPT_NOBODY, 1L);
  curl_slist* hdrs = curl_slist_append(nullptr, "Accept:");
  curl_easy_setopt(c, CURLOPT_HTTPHEADER, hdrs);
  CURLcode rc = curl_easy_perform(c);
  curl_slist_free_all(hdrs);
  if (sink.too_big) return utils::Error("response body too large");
  if (rc != CURLE_OK) {
    std::string why = errbuf[0] ? errbuf : curl_easy_strerror(rc);
    // libcurl's texts may name the URL; keep its query out.
    if (auto q = why.find('?'); q != std::string::npos) why.erase(q);
    return utils::Error(why);
  }
  curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &res.status);
  return res;
}

}  // namespace badwords
