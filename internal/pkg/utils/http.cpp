// Outbound HTTP calls with the success rule.
#include "internal/pkg/utils/http.h"

namespace brisend::utils {
namespace {

httpclient::Request Build(const Context& ctx, std::string method, std::string url,
                          const StrMap& header) {
  httpclient::Request r;
  r.method = std::move(method);
  r.url = std::move(url);
  r.ctx = ctx;
  for (const auto& [k, v] : header) r.headers.emplace_back(httpclient::CanonicalHeaderKey(k), v);
  return r;
}

// Platform default transport (proxy, kept connections), or a direct one-off transport.
httpclient::Transport DefaultTransport(bool own_direct) {
  httpclient::Transport t;
  t.connect_timeout = std::chrono::seconds(30);
  if (own_direct) {
    t.use_proxy = false;
    t.share_connections = false;
  }
  return t;
}

::utils::Result<std::string> SuccessRule(::utils::Result<httpclient::Response> res) {
  if (!res) return res.error();
  if (res->status_code != 200) return ::utils::Error(res->status);
  return std::move(res->body);
}

}  // namespace

std::string BuildGetURL(std::string_view api_url, const StrMap& parm) {
  std::string url(api_url);
  if (parm.empty()) return url;
  url += '?';
  bool first = true;
  for (const auto& [k, v] : parm) {
    if (!first) url += '&';
    first = false;
    url += k;
    url += '=';
    url += v;
  }
  return url;
}

std::string EncodeForm(const StrMap& parm) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  auto esc = [](std::string& out, std::string_view s) {
    for (unsigned char c : s) {
      if (std::isalnum(c) || c == '-' || c == '_' || c == '.' || c == '~') {
        out.push_back(static_cast<char>(c));
      } else if (c == ' ') {
        out.push_back('+');
      } else {
        out.push_back('%');
        out.push_back(kHex[c >> 4]);
        out.push_back(kHex[c & 0xF]);
      }
    }
  };
  std::string out;
  for (const auto& [k, v] : parm) {
    if (!out.empty()) out += '&';
    esc(out, k);
    out += '=';
    esc(out, v);
  }
  return out;
}

boost::asio::awaitable<::utils::Result<std::string>> Get(Context ctx, std::string api_url,
                                                         StrMap parm, StrMap header, bool) {
  auto req = Build(ctx, "GET", BuildGetURL(api_url, parm), header);
  co_return SuccessRule(co_await httpclient::AsyncPerform(std::move(req), DefaultTransport(false)));
}

::utils::Result<std::string> GetSync(Context ctx, std::string api_url, StrMap parm, StrMap header) {
  auto req = Build(ctx, "GET", BuildGetURL(api_url, parm), header);
  return SuccessRule(httpclient::Perform(req, DefaultTransport(false)));
}

boost::asio::awaitable<::utils::Result<std::string>> Post(Context ctx, std::string api_url,
                                                          std::string data, StrMap header,
                                                          bool is_https) {
  auto req = Build(ctx, "POST", std::move(api_url), header);
  req.body = std::move(data);
  req.has_body = true;
  co_return SuccessRule(
      co_await httpclient::AsyncPerform(std::move(req), DefaultTransport(is_https)));
}

boost::asio::awaitable<::utils::Result<std::string>> PostMap(Context ctx, std::string api_url,
                                                             StrMap parm, StrMap header,
                                                             bool is_https) {
  auto req = Build(ctx, "POST", std::move(api_url), header);
  req.body = EncodeForm(parm);
  req.chunked = true;
  co_return SuccessRule(
      co_await httpclient::AsyncPerform(std::move(req), DefaultTransport(is_https)));
}

httpclient::Transport SharedClientTransport() {
  httpclient::Transport t;
  t.connect_timeout = std::chrono::seconds(5);
  t.keepalive = std::chrono::seconds(30);
  t.http2 = true;
  return t;
}

boost::asio::awaitable<::utils::Result<httpclient::Response>> HTTPRequest(httpclient::Request r) {
  co_return co_await httpclient::AsyncPerform(std::move(r), SharedClientTransport());
}

boost::asio::awaitable<::utils::Result<httpclient::ResponsePtr>> FastGet(std::string api_url,
                                                                         StrMap parm,
                                                                         StrMap header) {
  auto req = httpclient::GetRequest();
  for (const auto& [k, v] : header) req->headers.emplace_back(k, v);
  co_return co_await httpclient::DefaultClient().DoRequestWithTimeout(
      BuildGetURL(api_url, parm), std::move(req), std::chrono::seconds(4));
}

}  // namespace brisend::utils
