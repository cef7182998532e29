// SMS gateway client: request building, signing and the call.
#include "internal/pkg/alidayu/alidayu.h"

#include <nlohmann/json.hpp>

#include <cctype>
#include <ctime>

#include "internal/pkg/utils/http.h"
#include "libs/utils/digest.h"

namespace brisend::alidayu {

std::string Sign(const Params& params, std::string_view secret) {
  std::string text(secret);
  for (const auto& [k, v] : params) {  // std::map: byte order of the names
    if (k == "sign" || k.empty() || v.empty()) continue;
    text += k;
    text += v;
  }
  text += secret;
  std::string hex = ::utils::Md5Sum(text);
  for (char& c : hex) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return hex;
}

std::string Timestamp(std::chrono::system_clock::time_point t) {
  const std::time_t s = std::chrono::system_clock::to_time_t(t) + 8 * 3600;
  std::tm tm{};
  gmtime_r(&s, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y-%m-%d %H:%M:%S", &tm);
  return buf;
}

Params BuildParams(const Account& a, const Message& m, std::string_view timestamp) {
  Params p{
      {"method", std::string(kMethod)},
      {"app_key", a.key},
      {"sign_method", "md5"},
      {"timestamp", std::string(timestamp)},
      {"format", "json"},
      {"v", "2.0"},
      {"sms_type", "normal"},
      {"sms_free_sign_name", m.signName},
      {"rec_num", m.phone},
      {"sms_template_code", m.templateCode},
      {"sms_param", m.paramJSON},
  };
  p["sign"] = Sign(p, a.secret);
  return p;
}

bool IsSuccess(std::string_view body) {
  auto j = nlohmann::json::parse(body, nullptr, false);
  if (j.is_discarded() || !j.is_object()) return false;
  auto r = j.find("alibaba_aliqin_fc_sms_num_send_response");
  if (r == j.end() || !r->is_object()) return false;
  auto res = r->find("result");
  if (res == r->end() || !res->is_object()) return false;
  auto ok = res->find("success");
  if (ok == res->end()) return false;
  if (ok->is_boolean()) return ok->get<bool>();
  return ok->is_string() && ok->get<std::string>() == "true";
}

boost::asio::awaitable<::utils::Result<Answer>> Send(Account a, Message m,
                                                     std::chrono::system_clock::time_point now) {
  const Params p = BuildParams(a, m, Timestamp(now));
  httpclient::Request r;
  r.method = "POST";
  r.url = a.endpoint.empty() ? std::string(kPublicEndpoint) : a.endpoint;
  r.headers.emplace_back("Content-Type", "application/x-www-form-urlencoded;charset=utf-8");
  r.body = utils::EncodeForm(p);
  r.has_body = true;
  r.ctx = httpclient::Context::WithTimeout(kDeadline);
  auto resp = co_await utils::HTTPRequest(std::move(r));
  if (!resp) co_return resp.error();
  Answer out;
  out.success = resp->status_code == 200 && IsSuccess(resp->body);
  out.response = std::move(resp->body);
  co_return out;
}

}  // namespace brisend::alidayu
