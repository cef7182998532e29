// Redaction of secrets in URLs, parameter sets and JSON bodies before they are logged.
#include <nlohmann/json.hpp>

#include "internal/pkg/log/log.h"

namespace brisend::log {
namespace {

constexpr std::string_view kMask = "***";

std::string Lower(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

bool Contains(std::string_view s, std::string_view part) { return s.find(part) != std::string_view::npos; }

void RedactNode(nlohmann::json& j) {
  if (j.is_object()) {
    for (auto it = j.begin(); it != j.end(); ++it) {
      if (IsSecretName(it.key()) && !it.value().is_object() && !it.value().is_array()) it.value() = kMask;
      else RedactNode(it.value());
    }
  } else if (j.is_array()) {
    for (auto& e : j) RedactNode(e);
  }
}

}  // namespace

std::string RedactURL(std::string_view url) {
  const size_t cut = url.find_first_of("?#");
  std::string_view head = url.substr(0, cut);
  const size_t scheme = head.find("://");
  if (scheme == std::string_view::npos) return std::string(head);
  const size_t hostStart = scheme + 3;
  const size_t pathStart = head.find('/', hostStart);
  std::string_view authority = head.substr(hostStart, pathStart == std::string_view::npos ? head.npos : pathStart - hostStart);
  const size_t at = authority.rfind('@');
  std::string out(head.substr(0, hostStart));
  out += at == std::string_view::npos ? authority : authority.substr(at + 1);
  if (pathStart != std::string_view::npos) out += head.substr(pathStart);
  return out;
}

bool IsSecretName(std::string_view name) {
  const std::string n = Lower(name);
  static constexpr std::string_view kParts[] = {"pass", "pwd", "secret", "token", "sign", "key", "ticket",
                                                "session", "cookie", "auth", "credential", "private"};
  for (auto p : kParts)
    if (Contains(n, p)) return true;
  // Verification codes, but not result codes such as "errcode" or "status_code".
  if (n.size() >= 4 && n.compare(n.size() - 4, 4, "code") == 0) {
    static constexpr std::string_view kResult[] = {"errcode", "err_code", "error_code", "errorcode", "status_code",
                                                   "statuscode", "retcode", "ret_code", "result_code",
                                                   "resultcode", "rescode", "res_code", "return_code"};
    for (auto r : kResult)
      if (n == r) return false;
    return true;
  }
  return false;
}

std::string RedactKV(std::string_view q) {
  std::string out;
  out.reserve(q.size());
  size_t i = 0;
  while (i <= q.size()) {
    size_t amp = q.find('&', i);
    if (amp == std::string_view::npos) amp = q.size();
    std::string_view seg = q.substr(i, amp - i);
    const size_t eq = seg.find('=');
    if (eq != std::string_view::npos && IsSecretName(seg.substr(0, eq))) {
      out.append(seg.substr(0, eq + 1));
      out.append(kMask);
    } else {
      out.append(seg);
    }
    if (amp < q.size()) out += '&';
    i = amp + 1;
  }
  return out;
}

std::map<std::string, std::string> RedactMap(const std::map<std::string, std::string>& m) {
  std::map<std::string, std::string> out = m;
  for (auto& [k, v] : out)
    if (IsSecretName(k)) v = kMask;
  return out;
}

std::string RedactJSON(std::string_view json) {
  nlohmann::json j = nlohmann::json::parse(json.begin(), json.end(), nullptr, false);
  if (j.is_discarded()) return "<non-json body of " + std::to_string(json.size()) + " bytes>";
  RedactNode(j);
  return j.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

}  // namespace brisend::log
