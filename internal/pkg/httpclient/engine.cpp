// libcurl transfers.
#include "internal/pkg/httpclient/engine.h"

#include <curl/curl.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>

#include "internal/pkg/log/log.h"
#include "libs/asio_impl/blocking.h"
#include "libs/curlx/proxy.h"
#include "libs/utils/gofmt.h"

namespace brisend::httpclient {
namespace {

bool IEq(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) ==
                  std::tolower(static_cast<unsigned char>(y));
         });
}

// libcurl (and OpenSSL under it) is set up once at program start on the main thread, so its
// one-time state is released at exit rather than left on a pool thread.
const bool g_curl_ready = curl_global_init(CURL_GLOBAL_DEFAULT) == CURLE_OK;

std::mutex g_ca_mu;
std::string g_ca_file;

// One connection cache (and DNS, TLS sessions) shared by every call that keeps connections.
struct Shared {
  CURLSH* sh = nullptr;
  std::mutex locks[CURL_LOCK_DATA_LAST];
  Shared() {
    sh = curl_share_init();
    curl_share_setopt(sh, CURLSHOPT_LOCKFUNC, &Lock);
    curl_share_setopt(sh, CURLSHOPT_UNLOCKFUNC, &Unlock);
    curl_share_setopt(sh, CURLSHOPT_USERDATA, this);
    curl_share_setopt(sh, CURLSHOPT_SHARE, CURL_LOCK_DATA_CONNECT);
    curl_share_setopt(sh, CURLSHOPT_SHARE, CURL_LOCK_DATA_DNS);
    curl_share_setopt(sh, CURLSHOPT_SHARE, CURL_LOCK_DATA_SSL_SESSION);
  }
  static void Lock(CURL*, curl_lock_data d, curl_lock_access, void* u) {
    static_cast<Shared*>(u)->locks[d].lock();
  }
  static void Unlock(CURL*, curl_lock_data d, void* u) {
    static_cast<Shared*>(u)->locks[d].unlock();
  }
};

Shared& Share() {
  static Shared* s = new Shared();  // lives for the whole process
  return *s;
}

struct Transfer {
  Response* res;
  size_t max_body;
  bool too_big = false;
  std::string_view upload;
  size_t sent = 0;
};

size_t OnBody(char* p, size_t sz, size_t n, void* ud) {
  auto* t = static_cast<Transfer*>(ud);
  if (t->res->body.size() + sz * n > t->max_body) {
    t->too_big = true;
    return 0;
  }
  t->res->body.append(p, sz * n);
  return sz * n;
}

size_t OnRead(char* p, size_t sz, size_t n, void* ud) {
  auto* t = static_cast<Transfer*>(ud);
  size_t k = std::min(sz * n, t->upload.size() - t->sent);
  std::memcpy(p, t->upload.data() + t->sent, k);
  t->sent += k;
  return k;
}

size_t OnHeader(char* p, size_t sz, size_t n, void* ud) {
  auto* t = static_cast<Transfer*>(ud);
  std::string_view line(p, sz * n);
  while (!line.empty() && (line.back() == '\r' || line.back() == '\n')) line.remove_suffix(1);
  if (line.rfind("HTTP/", 0) == 0) {
    t->res->headers.clear();  // a new response (redirect, 100 Continue)
    auto sp = line.find(' ');
    t->res->status = sp == std::string_view::npos ? "" : std::string(line.substr(sp + 1));
    return sz * n;
  }
  auto colon = line.find(':');
  if (colon != std::string_view::npos) {
    std::string_view v = line.substr(colon + 1);
    while (!v.empty() && (v.front() == ' ' || v.front() == '\t')) v.remove_prefix(1);
    while (!v.empty() && (v.back() == ' ' || v.back() == '\t')) v.remove_suffix(1);
    t->res->headers.emplace_back(std::string(line.substr(0, colon)), std::string(v));
  }
  return sz * n;
}

bool TokenChar(char c) {
  return std::isalnum(static_cast<unsigned char>(c)) || std::strchr("!#$%&'*+-.^_`|~", c);
}

bool ValidName(std::string_view n) {
  return !n.empty() && std::all_of(n.begin(), n.end(), [](char c) { return c && TokenChar(c); });
}
bool ValidValue(std::string_view v) {
  return std::none_of(v.begin(), v.end(), [](char c) { return c == '\r' || c == '\n' || c == 0; });
}

::utils::Error Fail(const Request& req, std::string_view cause) {
  return ::utils::Errorf("%s %q: %s", MethodTitle(req.method), log::RedactURL(req.url), cause);
}

bool HasHeader(const HeaderList& h, std::string_view name) {
  return std::any_of(h.begin(), h.end(), [&](const auto& kv) { return IEq(kv.first, name); });
}

}  // namespace

std::string Response::Header(std::string_view name) const {
  for (const auto& [k, v] : headers) {
    if (IEq(k, name)) return v;
  }
  return {};
}

void SetCAFile(std::string path) {
  std::lock_guard lk(g_ca_mu);
  g_ca_file = std::move(path);
}
std::string CAFile() {
  std::lock_guard lk(g_ca_mu);
  return g_ca_file;
}

std::string CanonicalHeaderKey(std::string_view name) {
  std::string out(name);
  if (!std::all_of(out.begin(), out.end(), TokenChar)) return out;
  bool upper = true;
  for (char& c : out) {
    c = upper ? static_cast<char>(std::toupper(static_cast<unsigned char>(c)))
              : static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    upper = c == '-';
  }
  return out;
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
  if (!req.ctx.Valid()) return ::utils::Error("net/http: nil Context");
  // Check the URL before anything is sent.
  {
    CURLU* u = curl_url();
    CURLUcode uc = curl_url_set(u, CURLUPART_URL, req.url.c_str(), 0);
    char* scheme = nullptr;
    std::string sch;
    if (uc == CURLUE_OK && curl_url_get(u, CURLUPART_SCHEME, &scheme, 0) == CURLUE_OK) {
      sch = scheme;
      curl_free(scheme);
    }
    curl_url_cleanup(u);
    if (uc != CURLUE_OK) {
      return ::utils::Errorf("parse %q: %s", log::RedactURL(req.url), curl_url_strerror(uc));
    }
    if (!IEq(sch, "http") && !IEq(sch, "https")) {
      return Fail(req, ::utils::Sprintf("unsupported protocol scheme %q", sch));
    }
  }
  for (const auto& [k, v] : req.headers) {
    if (!ValidName(k)) return Fail(req, ::utils::Sprintf("invalid header field name %q", k));
    if (!ValidValue(v)) return Fail(req, ::utils::Sprintf("invalid header field value for %q", k));
  }
  long timeout_ms = static_cast<long>(tr.timeout.count());
  bool by_deadline = false;
  if (req.ctx.Deadline()) {
    auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(*req.ctx.Deadline() - Clock::now());
    if (left.count() <= 0) return Fail(req, "context deadline exceeded");
    if (timeout_ms == 0 || left.count() < timeout_ms) {
      timeout_ms = static_cast<long>(left.count());
      by_deadline = true;
    }
  }

  Shared& share = Share();
  std::unique_ptr<CURL, decltype(&curl_easy_cleanup)> h(curl_easy_init(), &curl_easy_cleanup);
  if (!g_curl_ready || !h) return Fail(req, "curl init failed");
  CURL* c = h.get();
  Response res;
  Transfer t{&res, tr.max_body};
  char errbuf[CURL_ERROR_SIZE] = {0};
  curl_easy_setopt(c, CURLOPT_URL, req.url.c_str());
  curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(c, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 1L);
  curl_easy_setopt(c, CURLOPT_MAXREDIRS, 10L);
  curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(c, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(c, CURLOPT_SSL_VERIFYHOST, 2L);
  std::string ca = CAFile();
  if (!ca.empty()) curl_easy_setopt(c, CURLOPT_CAINFO, ca.c_str());
  std::string proxy = tr.use_proxy ? curlx::ProxyFor(req.url) : "";
  curl_easy_setopt(c, CURLOPT_PROXY, proxy.c_str());
  curl_easy_setopt(c, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(tr.connect_timeout.count()));
  curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, timeout_ms);
  curl_easy_setopt(c, CURLOPT_TCP_KEEPALIVE, 1L);
  curl_easy_setopt(c, CURLOPT_TCP_KEEPIDLE, static_cast<long>(tr.keepalive.count()));
  curl_easy_setopt(c, CURLOPT_TCP_KEEPINTVL, static_cast<long>(tr.keepalive.count()));
  curl_easy_setopt(c, CURLOPT_EXPECT_100_TIMEOUT_MS, 1000L);
  curl_easy_setopt(c, CURLOPT_HTTP_VERSION,
                   tr.http2 ? CURL_HTTP_VERSION_2TLS : CURL_HTTP_VERSION_1_1);
  if (tr.share_connections) {
    curl_easy_setopt(c, CURLOPT_SHARE, share.sh);
  } else {
    curl_easy_setopt(c, CURLOPT_FRESH_CONNECT, 1L);
    curl_easy_setopt(c, CURLOPT_FORBID_REUSE, 1L);
  }
  curl_easy_setopt(c, CURLOPT_ERRORBUFFER, errbuf);
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, &OnBody);
  curl_easy_setopt(c, CURLOPT_WRITEDATA, &t);
  curl_easy_setopt(c, CURLOPT_HEADERFUNCTION, &OnHeader);
  curl_easy_setopt(c, CURLOPT_HEADERDATA, &t);

  std::string method = req.method;
  for (char& ch : method) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
  if (req.chunked) {
    t.upload = req.body;
    curl_easy_setopt(c, CURLOPT_POST, 1L);
    curl_easy_setopt(c, CURLOPT_READFUNCTION, &OnRead);
    curl_easy_setopt(c, CURLOPT_READDATA, &t);
    if (method != "POST") curl_easy_setopt(c, CURLOPT_CUSTOMREQUEST, method.c_str());
  } else if (req.has_body) {
    curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(req.body.size()));
    curl_easy_setopt(c, CURLOPT_POSTFIELDS, req.body.data());
    if (method != "POST") curl_easy_setopt(c, CURLOPT_CUSTOMREQUEST, method.c_str());
  } else if (method == "HEAD") {
    curl_easy_setopt(c, CURLOPT_NOBODY, 1L);
  } else if (method == "GET") {
    curl_easy_setopt(c, CURLOPT_HTTPGET, 1L);
  } else {
    curl_easy_setopt(c, CURLOPT_CUSTOMREQUEST, method.c_str());
  }

  // Only the caller's headers: blank out what libcurl would add by itself.
  curl_slist* list = nullptr;
  for (const auto& [k, v] : req.headers) {
    std::string line = v.empty() ? k + ";" : k + ": " + v;
    list = curl_slist_append(list, line.c_str());
  }
  if (!HasHeader(req.headers, "Accept")) list = curl_slist_append(list, "Accept:");
  if (!HasHeader(req.headers, "Expect")) list = curl_slist_append(list, "Expect:");
  if (!HasHeader(req.headers, "Content-Type") && (req.has_body || req.chunked))
    list = curl_slist_append(list, "Content-Type:");
  if (req.chunked) list = curl_slist_append(list, "Transfer-Encoding: chunked");
  curl_easy_setopt(c, CURLOPT_HTTPHEADER, list);

  CURLcode rc = curl_easy_perform(c);
  curl_slist_free_all(list);
  if (t.too_big) return Fail(req, "http: response body too large");
  if (rc != CURLE_OK) {
    if (rc == CURLE_OPERATION_TIMEDOUT) {
      return Fail(req, by_deadline ? "context deadline exceeded" : "timeout");
    }
    std::string why = errbuf[0] ? errbuf : curl_easy_strerror(rc);
    return Fail(req, log::RedactURL(why));
  }
  long code = 0;
  curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &code);
  res.status_code = static_cast<int>(code);
  // HTTP/2 has no reason phrase: use the standard one.
  if (res.status.empty() || res.status.find(' ') == std::string::npos) {
    res.status = std::to_string(code);
    if (auto txt = StatusText(res.status_code); !txt.empty()) res.status += " " + std::string(txt);
  }
  return res;
}

boost::asio::awaitable<::utils::Result<Response>> AsyncPerform(Request req, Transport tr) {
  // The pool's coroutine needs a default-constructible result.
  // Only references cross into the pool: req and tr live in this frame until it resumes
  // (g++ 12 destroys a pool lambda's non-trivial captures twice).
  const Request* rp = &req;
  const Transport* tp = &tr;
  auto job = [rp, tp]() { return std::optional<::utils::Result<Response>>(Perform(*rp, *tp)); };
  auto out = co_await blocking::Run(std::move(job));
  co_return std::move(*out);
}

}  // namespace brisend::httpclient
