// Signed PUT to the object store.
#include "internal/pkg/oss/oss.h"

#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <algorithm>
#include <ctime>
#include <map>

#include "internal/pkg/httpclient/engine.h"
#include "libs/utils/gofmt.h"

namespace brisend::oss {
namespace {

std::unique_ptr<Oss> g_obj;

std::string Base64(const unsigned char* p, size_t n) {
  std::string out(4 * ((n + 2) / 3), '\0');
  int len = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()), p, static_cast<int>(n));
  out.resize(static_cast<size_t>(len));
  return out;
}

void ReplaceAll(std::string& s, std::string_view what, std::string_view with) {
  if (what.empty()) return;
  for (size_t p = s.find(what); p != std::string::npos; p = s.find(what, p + with.size())) {
    s.replace(p, what.size(), with);
  }
}

// A refused upload's reply, safe to show: secrets taken out, cut to a few hundred bytes on a
// character boundary, control characters blanked.
std::string SafeBody(std::string body, std::string_view key_id, std::string_view signature) {
  ReplaceAll(body, key_id, "***");
  ReplaceAll(body, signature, "***");
  constexpr size_t kMax = 256;
  if (body.size() > kMax) {
    size_t cut = kMax;
    while (cut > 0 && (static_cast<unsigned char>(body[cut]) & 0xC0) == 0x80) --cut;
    body.resize(cut);
    body += "...";
  }
  for (char& c : body) {
    if (static_cast<unsigned char>(c) < 0x20) c = ' ';
  }
  return body;
}

}  // namespace

Oss::Oss(std::string id, std::string secret, std::string d, std::string b)
    : accessKeyID(std::move(id)),
      accessKeySecret(std::move(secret)),
      domain(std::move(d)),
      bucket(std::move(b)) {}

void Init(std::string id, std::string secret, std::string domain, std::string bucket) {
  g_obj =
      std::make_unique<Oss>(std::move(id), std::move(secret), std::move(domain), std::move(bucket));
}
const Oss* Obj() {
  return g_obj.get();
}

std::string StringToSign(std::string_view content_type, std::string_view date,
                         std::string_view bucket, std::string_view key) {
  return ::utils::Sprintf("PUT\n\n%s\n%s\n/%s/%s", content_type, date, bucket, key);
}

std::string Signature(std::string_view secret, std::string_view sts) {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  HMAC(EVP_sha1(), secret.data(), static_cast<int>(secret.size()),
       reinterpret_cast<const unsigned char*>(sts.data()), sts.size(), md, &len);
  return Base64(md, len);
}

std::string TypeByExtension(std::string_view key) {
  static const std::map<std::string, std::string, std::less<>> kTypes = {
      {".avif", "image/avif"},
      {".css", "text/css; charset=utf-8"},
      {".gif", "image/gif"},
      {".htm", "text/html; charset=utf-8"},
      {".html", "text/html; charset=utf-8"},
      {".jpeg", "image/jpeg"},
      {".jpg", "image/jpeg"},
      {".js", "text/javascript; charset=utf-8"},
      {".json", "application/json"},
      {".mjs", "text/javascript; charset=utf-8"},
      {".pdf", "application/pdf"},
      {".png", "image/png"},
      {".svg", "image/svg+xml"},
      {".wasm", "application/wasm"},
      {".webp", "image/webp"},
      {".xml", "text/xml; charset=utf-8"},
  };
  size_t slash = key.rfind('/');
  size_t dot = key.rfind('.');
  if (dot == std::string_view::npos || (slash != std::string_view::npos && dot < slash)) return "";
  std::string ext(key.substr(dot));
  auto it = kTypes.find(ext);
  if (it == kTypes.end()) {
    std::transform(ext.begin(), ext.end(), ext.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    it = kTypes.find(ext);
  }
  return it == kTypes.end() ? "" : it->second;
}

std::string HTTPDate(std::chrono::system_clock::time_point t) {
  std::time_t tt = std::chrono::system_clock::to_time_t(t);
  std::tm tm{};
  gmtime_r(&tt, &tm);
  static const char* kDays[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
  static const char* kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                  "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  char buf[64];
  std::snprintf(buf, sizeof buf, "%s, %02d %s %04d %02d:%02d:%02d GMT", kDays[tm.tm_wday],
                tm.tm_mday, kMonths[tm.tm_mon], tm.tm_year + 1900, tm.tm_hour, tm.tm_min,
                tm.tm_sec);
  return buf;
}

boost::asio::awaitable<::utils::Result<std::string>> Oss::Putobject(
    std::string key, std::string b, std::vector<std::string> mime_type) const {
  std::string url = ::utils::FillTemplate("https://%v/%v", domain, key);
  std::string content_type = mime_type.empty() ? TypeByExtension(key) : mime_type[0];
  std::string date = HTTPDate(std::chrono::system_clock::now());
  std::string sig = Signature(accessKeySecret, StringToSign(content_type, date, bucket, key));

  httpclient::Request req;
  req.method = "PUT";
  req.url = url;
  req.body = std::move(b);
  req.has_body = true;
  req.headers = {{"Content-Type", content_type},
                 {"Date", date},
                 {"Authorization", "OSS " + accessKeyID + ":" + sig}};
  httpclient::Transport tr;
  tr.timeout = std::chrono::seconds(2);
  tr.share_connections = false;
  auto res = co_await httpclient::AsyncPerform(std::move(req), tr);
  if (!res) co_return res.error();
  if (res->status_code != 200) {
    std::string shown = SafeBody(std::move(res->body), accessKeyID, sig);
    ::utils::Error err = ::utils::Errorf("OSS错误返回|%s:%d:%s", url, res->status_code, shown);
    co_return err;
  }
  co_return url;
}

}  // namespace brisend::oss
