// A libcurl easy handle set up for one request, and the response it collects.
#include "internal/pkg/httpclient/easy.h"

#include <sys/socket.h>

#include <algorithm>
#include <cctype>
#include <cstring>
#include <mutex>
#include <vector>

#include "internal/pkg/log/log.h"
#include "libs/curlx/headers.h"
#include "libs/curlx/proxy.h"
#include "libs/curlx/setup.h"
#include "libs/utils/gofmt.h"

namespace brisend::httpclient {
namespace {

// libcurl (and OpenSSL under it) is set up once at program start on the main thread, so its
// one-time state is released at exit rather than left on another thread.
const bool g_curl_ready = curl_global_init(CURL_GLOBAL_DEFAULT) == CURLE_OK;

// DNS answers and TLS sessions shared by every transfer of the process, on any thread.
// Connections are not shared here: each multi handle keeps its own.
struct Shared {
  CURLSH* sh = nullptr;
  std::mutex locks[CURL_LOCK_DATA_LAST];
  Shared() {
    sh = curl_share_init();
    curl_share_setopt(sh, CURLSHOPT_LOCKFUNC, &Lock);
    curl_share_setopt(sh, CURLSHOPT_UNLOCKFUNC, &Unlock);
    curl_share_setopt(sh, CURLSHOPT_USERDATA, this);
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

// Easy handles are kept for reuse per thread (a handle costs several kilobytes and a dozen
// allocations to make): one reset by curl_easy_reset carries no option or state of its last
// request, only its allocations.
class HandleCache {
 public:
  ~HandleCache() {
    for (CURL* h : free_) curl_easy_cleanup(h);
  }
  CURL* Take() {
    if (free_.empty()) return curl_easy_init();
    CURL* h = free_.back();
    free_.pop_back();
    return h;
  }
  void Give(CURL* h) {
    if (free_.size() >= kKeep) {
      curl_easy_cleanup(h);
      return;
    }
    curl_easy_reset(h);
    free_.push_back(h);
  }

 private:
  static constexpr size_t kKeep = 256;
  std::vector<CURL*> free_;
};

HandleCache& Handles() {
  thread_local HandleCache cache;
  return cache;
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
  return std::any_of(h.begin(), h.end(),
                     [&](const auto& kv) { return curlx::IEquals(kv.first, name); });
}

}  // namespace

std::string Response::Header(std::string_view name) const {
  return curlx::FieldValue(headers, name);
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

namespace detail {

size_t Easy::OnBody(char* p, size_t sz, size_t n, void* ud) {
  auto* e = static_cast<Easy*>(ud);
  if (e->res_.body.size() + sz * n > e->max_body_) {
    e->too_big_ = true;
    return 0;
  }
  e->res_.body.append(p, sz * n);
  return sz * n;
}

size_t Easy::OnRead(char* p, size_t sz, size_t n, void* ud) {
  auto* e = static_cast<Easy*>(ud);
  size_t k = std::min(sz * n, e->req_.body.size() - e->sent_);
  std::memcpy(p, e->req_.body.data() + e->sent_, k);
  e->sent_ += k;
  return k;
}

size_t Easy::OnHeader(char* p, size_t sz, size_t n, void* ud) {
  auto* e = static_cast<Easy*>(ud);
  if (auto status = curlx::AddHeaderLine(e->res_.headers, std::string_view(p, sz * n))) {
    e->res_.status = std::move(*status);
  }
  return sz * n;
}

bool Easy::PeerAllowed(const sockaddr* addr) {
  if (!req_.allow_peer || req_.allow_peer(addr)) return true;
  peer_refused_ = true;
  return false;
}

curl_socket_t Easy::OnOpenSocket(void* ud, curlsocktype purpose, curl_sockaddr* a) {
  auto* e = static_cast<Easy*>(ud);
  if (purpose != CURLSOCKTYPE_IPCXN || !e->PeerAllowed(&a->addr)) return CURL_SOCKET_BAD;
  return ::socket(a->family, a->socktype | SOCK_CLOEXEC, a->protocol);
}

Easy::~Easy() {
  // A handle taken off the share is not kept: attached to it again, libcurl would drop its
  // own TLS session cache without freeing it.
  if (h_ && shared_) Handles().Give(h_);
  if (h_ && !shared_) curl_easy_cleanup(h_);
  curl_slist_free_all(headers_);
}

::utils::Result<std::unique_ptr<Easy>> Easy::Make(Request req, const Transport& tr) {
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
    if (!curlx::IEquals(sch, "http") && !curlx::IEquals(sch, "https")) {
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

  std::unique_ptr<Easy> e(new Easy());
  e->h_ = Handles().Take();
  if (!g_curl_ready || !e->h_) return Fail(req, "curl init failed");
  e->req_ = std::move(req);
  e->max_body_ = tr.max_body;
  e->by_deadline_ = by_deadline;
  e->pool_ = tr.pool;
  const Request& r = e->req_;
  CURL* c = e->h_;
  curlx::SetCommon(c, r.url, CAFile());
  if (!r.follow_redirects) curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 0L);
  // A checked peer is dialled directly: through a proxy the proxy would be the peer.
  std::string proxy = tr.use_proxy && !r.allow_peer ? curlx::ProxyFor(r.url) : "";
  curl_easy_setopt(c, CURLOPT_PROXY, proxy.c_str());
  curl_easy_setopt(c, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(tr.connect_timeout.count()));
  curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, timeout_ms);
  curl_easy_setopt(c, CURLOPT_TCP_KEEPALIVE, 1L);
  curl_easy_setopt(c, CURLOPT_TCP_KEEPIDLE, static_cast<long>(tr.keepalive.count()));
  curl_easy_setopt(c, CURLOPT_TCP_KEEPINTVL, static_cast<long>(tr.keepalive.count()));
  curl_easy_setopt(c, CURLOPT_MAXAGE_CONN, static_cast<long>(tr.idle_timeout.count()));
  curl_easy_setopt(c, CURLOPT_EXPECT_100_TIMEOUT_MS, 1000L);
  curl_easy_setopt(c, CURLOPT_HTTP_VERSION,
                   tr.http2 ? CURL_HTTP_VERSION_2TLS : CURL_HTTP_VERSION_1_1);
  if (r.allow_peer) {
    // Each dialled address is asked first (the event loop installs its own opener, which
    // asks the same check); a reused connection would skip it, so none is kept.
    curl_easy_setopt(c, CURLOPT_OPENSOCKETFUNCTION, &Easy::OnOpenSocket);
    curl_easy_setopt(c, CURLOPT_OPENSOCKETDATA, e.get());
  }
  if (tr.share_connections && !r.allow_peer) {
    curl_easy_setopt(c, CURLOPT_SHARE, Share().sh);
  } else {
    // A transport of its own: nothing of other calls, not even their TLS sessions.
    // (A kept handle may still be attached to the share: curl_easy_reset leaves it.)
    e->shared_ = false;
    curl_easy_setopt(c, CURLOPT_SHARE, static_cast<CURLSH*>(nullptr));
    curl_easy_setopt(c, CURLOPT_FRESH_CONNECT, 1L);
    curl_easy_setopt(c, CURLOPT_FORBID_REUSE, 1L);
  }
  curl_easy_setopt(c, CURLOPT_ERRORBUFFER, e->errbuf_);
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, &Easy::OnBody);
  curl_easy_setopt(c, CURLOPT_WRITEDATA, e.get());
  curl_easy_setopt(c, CURLOPT_HEADERFUNCTION, &Easy::OnHeader);
  curl_easy_setopt(c, CURLOPT_HEADERDATA, e.get());

  std::string method = r.method;
  for (char& ch : method) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
  if (r.chunked) {
    curl_easy_setopt(c, CURLOPT_POST, 1L);
    curl_easy_setopt(c, CURLOPT_READFUNCTION, &Easy::OnRead);
    curl_easy_setopt(c, CURLOPT_READDATA, e.get());
    if (method != "POST") curl_easy_setopt(c, CURLOPT_CUSTOMREQUEST, method.c_str());
  } else if (r.has_body) {
    curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(r.body.size()));
    curl_easy_setopt(c, CURLOPT_POSTFIELDS, r.body.data());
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
  for (const auto& [k, v] : r.headers) {
    std::string line = v.empty() ? k + ";" : k + ": " + v;
    list = curl_slist_append(list, line.c_str());
  }
  if (!HasHeader(r.headers, "Accept")) list = curl_slist_append(list, "Accept:");
  if (!HasHeader(r.headers, "Expect")) list = curl_slist_append(list, "Expect:");
  if (!HasHeader(r.headers, "Content-Type") && (r.has_body || r.chunked))
    list = curl_slist_append(list, "Content-Type:");
  if (r.chunked) list = curl_slist_append(list, "Transfer-Encoding: chunked");
  e->headers_ = list;
  curl_easy_setopt(c, CURLOPT_HTTPHEADER, list);
  return e;
}

::utils::Result<Response> Easy::Finish(CURLcode rc) {
  if (too_big_) return Fail(req_, "http: response body too large");
  if (rc != CURLE_OK && peer_refused_) return Fail(req_, "peer address not allowed");
  if (rc != CURLE_OK) {
    if (rc == CURLE_OPERATION_TIMEDOUT) {
      return Fail(req_, by_deadline_ ? "context deadline exceeded" : "timeout");
    }
    std::string why = errbuf_[0] ? errbuf_ : curl_easy_strerror(rc);
    return Fail(req_, log::RedactURL(why));
  }
  long code = 0;
  curl_easy_getinfo(h_, CURLINFO_RESPONSE_CODE, &code);
  res_.status_code = static_cast<int>(code);
  // HTTP/2 has no reason phrase: use the standard one.
  if (res_.status.empty() || res_.status.find(' ') == std::string::npos) {
    res_.status = std::to_string(code);
    if (auto txt = StatusText(res_.status_code); !txt.empty())
      res_.status += " " + std::string(txt);
  }
  return std::move(res_);
}

::utils::Error Easy::Canceled() const {
  return Fail(req_, "context canceled");
}

::utils::Error Easy::Failed(std::string_view cause) const {
  return Fail(req_, cause);
}

}  // namespace detail
}  // namespace brisend::httpclient
