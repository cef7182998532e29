// Fake SMS gateway on the HTTP stub.
#include "testkit/smsgateway/sms_gateway.h"

#include <openssl/evp.h>

#include <condition_variable>
#include <deque>
#include <mutex>
#include <nlohmann/json.hpp>

namespace testkit {
namespace {

int Hex(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// application/x-www-form-urlencoded: pairs at "&", "+" a space, %XX a byte.
std::map<std::string, std::string> ParseForm(const std::string& body) {
  std::map<std::string, std::string> out;
  auto unescape = [](std::string_view s) {
    std::string o;
    for (size_t i = 0; i < s.size(); ++i) {
      if (s[i] == '+') {
        o += ' ';
      } else if (s[i] == '%' && i + 2 < s.size() && Hex(s[i + 1]) >= 0 && Hex(s[i + 2]) >= 0) {
        o += static_cast<char>(Hex(s[i + 1]) << 4 | Hex(s[i + 2]));
        i += 2;
      } else {
        o += s[i];
      }
    }
    return o;
  };
  size_t pos = 0;
  while (pos <= body.size()) {
    size_t amp = body.find('&', pos);
    if (amp == std::string::npos) amp = body.size();
    std::string_view pair(body.data() + pos, amp - pos);
    if (!pair.empty()) {
      size_t eq = pair.find('=');
      std::string k = unescape(pair.substr(0, eq));
      std::string v = eq == std::string_view::npos ? "" : unescape(pair.substr(eq + 1));
      out.emplace(std::move(k), std::move(v));
    }
    pos = amp + 1;
  }
  return out;
}

StubReply Json(int status, const nlohmann::json& j) {
  return {status, {{"Content-Type", "application/json;charset=UTF-8"}}, j.dump(), {}, false, false};
}

StubReply ErrorAnswer(int code, const std::string& msg, const std::string& sub) {
  return Json(200, {{"error_response",
                     {{"code", code},
                      {"msg", msg},
                      {"sub_code", sub},
                      {"request_id", "fake-request"}}}});
}

}  // namespace

std::string SmsSignature(const std::map<std::string, std::string>& form,
                         const std::string& secret) {
  std::string text = secret;
  for (const auto& [k, v] : form) {
    if (k == "sign" || k.empty() || v.empty()) continue;
    text += k + v;
  }
  text += secret;
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  EVP_Digest(text.data(), text.size(), md, &n, EVP_md5(), nullptr);
  static const char* kHex = "0123456789ABCDEF";
  std::string out;
  for (unsigned int i = 0; i < n; ++i) {
    out += kHex[md[i] >> 4];
    out += kHex[md[i] & 15];
  }
  return out;
}

struct FakeSmsGateway::State {
  mutable std::mutex mu;
  mutable std::condition_variable cv;
  std::deque<SmsAnswer> script;
  std::vector<SmsMessage> messages;
  std::function<void(const SmsMessage&)> onMessage;
  size_t bad = 0;
};

FakeSmsGateway::FakeSmsGateway(SmsAccount account)
    : account_(std::move(account)), st_(std::make_shared<State>()),
      http_(std::make_unique<HttpStub>()) {
  http_->SetHandler(kPath, [st = st_, acc = account_](const LoggedRequest& req) -> StubReply {
    auto form = ParseForm(req.body);
    auto get = [&](const char* k) {
      auto it = form.find(k);
      return it == form.end() ? std::string() : it->second;
    };
    SmsAnswer a;
    {
      std::lock_guard lk(st->mu);
      if (!st->script.empty()) {
        a = st->script.front();
        st->script.pop_front();
      }
    }
    if (req.method != "POST" || get("method") != "alibaba.aliqin.fc.sms.num.send" ||
        get("app_key") != acc.key || get("sign_method") != "md5" ||
        get("sign") != SmsSignature(form, acc.secret)) {
      std::lock_guard lk(st->mu);
      ++st->bad;
      return ErrorAnswer(25, "Invalid signature", "isv.invalid-signature");
    }
    switch (a.kind) {
      case SmsAnswer::Kind::Refuse:
        return ErrorAnswer(15, "Remote service error", "isv.BUSINESS_LIMIT_CONTROL");
      case SmsAnswer::Kind::Status500:
        return {500, {}, "internal error", {}, false, false};
      case SmsAnswer::Kind::Hang:
        return {200, {}, "", {}, true, false};
      case SmsAnswer::Kind::Accept:
        break;
    }
    SmsMessage m;
    m.phone = get("rec_num");
    m.signName = get("sms_free_sign_name");
    m.templateCode = get("sms_template_code");
    m.param = get("sms_param");
    auto p = nlohmann::json::parse(m.param, nullptr, false);
    if (p.is_object()) {
      if (p.contains("code") && p["code"].is_string()) m.code = p["code"].get<std::string>();
      if (p.contains("product") && p["product"].is_string())
        m.product = p["product"].get<std::string>();
    }
    m.form = form;
    std::function<void(const SmsMessage&)> cb;
    {
      std::lock_guard lk(st->mu);
      st->messages.push_back(m);
      cb = st->onMessage;
    }
    st->cv.notify_all();
    if (cb) cb(m);
    return Json(200, {{"alibaba_aliqin_fc_sms_num_send_response",
                       {{"result", {{"err_code", "0"}, {"model", "fake^1"}, {"success", true}}},
                        {"request_id", "fake-request"}}}});
  });
}

FakeSmsGateway::~FakeSmsGateway() = default;

std::string FakeSmsGateway::Endpoint() const {
  return http_->URL(kPath);
}

void FakeSmsGateway::Script(SmsAnswer a) {
  std::lock_guard lk(st_->mu);
  st_->script.push_back(a);
}

void FakeSmsGateway::OnMessage(std::function<void(const SmsMessage&)> fn) {
  std::lock_guard lk(st_->mu);
  st_->onMessage = std::move(fn);
}

std::vector<SmsMessage> FakeSmsGateway::Messages() const {
  std::lock_guard lk(st_->mu);
  return st_->messages;
}

std::optional<SmsMessage> FakeSmsGateway::WaitMessage(const std::string& phone, size_t nth,
                                                      std::chrono::milliseconds limit) const {
  std::unique_lock lk(st_->mu);
  std::optional<SmsMessage> found;
  st_->cv.wait_for(lk, limit, [&] {
    size_t seen = 0;
    for (const auto& m : st_->messages) {
      if (m.phone != phone) continue;
      if (seen++ == nth) {
        found = m;
        return true;
      }
    }
    return false;
  });
  return found;
}

size_t FakeSmsGateway::BadRequests() const {
  std::lock_guard lk(st_->mu);
  return st_->bad;
}

}  // namespace testkit
