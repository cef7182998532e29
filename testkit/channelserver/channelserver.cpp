#include "testkit/channelserver/channelserver.h"

#include <condition_variable>

#include "internal/pkg/httpclient/engine.h"
#include "libs/utils/strings.h"

namespace testkit {

namespace {

std::string First(const Values& v, std::string_view name) {
  auto it = v.find(std::string(name));
  if (it == v.end() || it->second.empty()) return {};
  return it->second.front();
}

// A body that looks like a form: name=value pairs of printable bytes, no blanks or braces.
bool LooksLikeForm(std::string_view b) {
  if (b.empty() || b.find('=') == std::string_view::npos) return false;
  for (char c : b) {
    auto u = static_cast<unsigned char>(c);
    if (u <= 0x20 || u == '{' || u == '[' || u == '"') return false;
  }
  return true;
}

}  // namespace

ChannelReply ChannelReply::JSON(std::string body, int status) {
  ChannelReply r;
  r.status = status;
  r.headers = {{"Content-Type", "application/json"}};
  r.body = std::move(body);
  return r;
}

std::string ChannelRequest::Query(std::string_view name) const {
  return First(queryValues, name);
}
std::string ChannelRequest::Form(std::string_view name) const {
  return First(form, name);
}
bool ChannelRequest::HasQuery(std::string_view name) const {
  return queryValues.count(std::string(name)) > 0;
}
std::string ChannelRequest::Header(std::string_view name) const {
  LoggedRequest l;
  l.headers = headers;
  return l.Header(name);
}
bool ChannelRequest::HasHeader(std::string_view name) const {
  LoggedRequest l;
  l.headers = headers;
  return l.Has(name);
}

ChannelRequest ParseChannelRequest(const LoggedRequest& r, bool tls) {
  ChannelRequest c;
  c.tls = tls;
  c.method = r.method;
  c.target = r.target;
  c.path = r.path;
  c.query = r.query;
  c.headers = r.headers;
  c.body = r.body;
  c.queryValues = utils::ParseQuery(r.query).first;
  if (LooksLikeForm(r.body)) c.form = utils::ParseQuery(r.body).first;
  auto j = nlohmann::json::parse(r.body, nullptr, /*allow_exceptions=*/false);
  if (!j.is_discarded()) c.json = std::move(j);
  return c;
}

ChannelServer::ChannelServer() {
  http_ = std::make_unique<HttpStub>();
  https_ = std::make_unique<HttpStub>(HttpStub::Options{.tls = true});
  http_->SetDefaultHandler([this](const LoggedRequest& r) { return Serve(r, false); });
  https_->SetDefaultHandler([this](const LoggedRequest& r) { return Serve(r, true); });
}

ChannelServer::~ChannelServer() {
  // Stop both listeners before the scripts they read go away.
  http_.reset();
  https_.reset();
}

void ChannelServer::TrustTestCA() {
  brisend::httpclient::SetCAFile(TestCA::File());
}
const std::string& ChannelServer::CAFile() {
  return TestCA::File();
}

std::string ChannelServer::HttpURL(std::string_view p) const {
  return http_->URL(p);
}
std::string ChannelServer::HttpsURL(std::string_view p) const {
  return https_->URL(p);
}
uint16_t ChannelServer::HttpPort() const {
  return http_->Port();
}
uint16_t ChannelServer::HttpsPort() const {
  return https_->Port();
}

StubReply ChannelServer::Serve(const LoggedRequest& lr, bool tls) {
  ChannelRequest req = ParseChannelRequest(lr, tls);
  ChannelReply reply;
  ChannelHandler fn;
  {
    std::lock_guard lk(mu_);
    auto it = scripts_.find(req.path);
    if (it == scripts_.end()) {
      reply.status = 404;
    } else if (it->second.fn) {
      fn = it->second.fn;
    } else if (!it->second.seq.empty()) {
      Script& s = it->second;
      reply = s.seq[std::min(s.next, s.seq.size() - 1)];
      ++s.next;
    } else {
      reply.status = 404;
    }
  }
  if (fn) reply = fn(req);
  {
    std::lock_guard lk(mu_);
    log_.push_back(std::move(req));
  }
  cv_.notify_all();
  StubReply out;
  out.status = reply.status;
  out.headers = std::move(reply.headers);
  out.body = std::move(reply.body);
  out.delay = reply.delay;
  out.hang = reply.hang;
  out.drop = reply.drop;
  out.truncate = reply.truncate;
  return out;
}

void ChannelServer::Set(const std::string& path, ChannelReply reply) {
  SetSequence(path, {std::move(reply)});
}
void ChannelServer::SetSequence(const std::string& path, std::vector<ChannelReply> replies) {
  std::lock_guard lk(mu_);
  scripts_[path] = Script{std::move(replies), 0, nullptr};
}
void ChannelServer::SetHandler(const std::string& path, ChannelHandler fn) {
  std::lock_guard lk(mu_);
  scripts_[path] = Script{{}, 0, std::move(fn)};
}
void ChannelServer::Clear(const std::string& path) {
  std::lock_guard lk(mu_);
  scripts_.erase(path);
}

std::vector<ChannelRequest> ChannelServer::Requests() const {
  std::lock_guard lk(mu_);
  return log_;
}
std::vector<ChannelRequest> ChannelServer::Requests(std::string_view path) const {
  std::lock_guard lk(mu_);
  std::vector<ChannelRequest> out;
  for (const auto& r : log_) {
    if (r.path == path) out.push_back(r);
  }
  return out;
}
size_t ChannelServer::Count(std::string_view path) const {
  std::lock_guard lk(mu_);
  size_t n = 0;
  for (const auto& r : log_) n += r.path == path;
  return n;
}
bool ChannelServer::WaitForRequests(size_t n, std::chrono::milliseconds limit) const {
  std::unique_lock lk(mu_);
  return cv_.wait_for(lk, limit, [&] { return log_.size() >= n; });
}
void ChannelServer::ClearLog() {
  std::lock_guard lk(mu_);
  log_.clear();
}

}  // namespace testkit
