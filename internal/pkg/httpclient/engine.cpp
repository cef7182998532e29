// Outbound HTTP calls: the blocking form and the coroutine on the event loop, plus the small
// helpers they share.
#include "internal/pkg/httpclient/engine.h"

#include <algorithm>
#include <cctype>
#include <mutex>

#include "internal/pkg/httpclient/easy.h"
#include "internal/pkg/httpclient/multi.h"

namespace brisend::httpclient {
namespace {
std::mutex g_ca_mu;
std::string g_ca_file;
}  // namespace

void SetCAFile(std::string path) {
  std::lock_guard lk(g_ca_mu);
  g_ca_file = std::move(path);
}
std::string CAFile() {
  std::lock_guard lk(g_ca_mu);
  return g_ca_file;
}

std::string MethodTitle(std::string_view m) {
  std::string out;
  for (size_t i = 0; i < m.size(); ++i) {
    out.push_back(i == 0 ? static_cast<char>(std::toupper(static_cast<unsigned char>(m[i])))
                         : static_cast<char>(std::tolower(static_cast<unsigned char>(m[i]))));
  }
  return out;
}

std::string_view StatusText(int code) {
  switch (code) {
    case 100:
      return "Continue";
    case 200:
      return "OK";
    case 201:
      return "Created";
    case 202:
      return "Accepted";
    case 204:
      return "No Content";
    case 206:
      return "Partial Content";
    case 301:
      return "Moved Permanently";
    case 302:
      return "Found";
    case 304:
      return "Not Modified";
    case 400:
      return "Bad Request";
    case 401:
      return "Unauthorized";
    case 403:
      return "Forbidden";
    case 404:
      return "Not Found";
    case 405:
      return "Method Not Allowed";
    case 408:
      return "Request Timeout";
    case 429:
      return "Too Many Requests";
    case 500:
      return "Internal Server Error";
    case 502:
      return "Bad Gateway";
    case 503:
      return "Service Unavailable";
    case 504:
      return "Gateway Timeout";
    default:
      return "";
  }
}

::utils::Result<Response> Perform(const Request& req, const Transport& tr) {
  auto easy = detail::Easy::Make(req, tr);
  if (!easy) return easy.error();
  CURLcode rc = curl_easy_perform((*easy)->handle());
  return (*easy)->Finish(rc);
}

boost::asio::awaitable<::utils::Result<Response>> AsyncPerform(Request req, Transport tr) {
  auto easy = detail::Easy::Make(std::move(req), tr);
  if (!easy) co_return easy.error();
  co_return co_await detail::RunOnLoop(std::move(*easy));
}

}  // namespace brisend::httpclient
