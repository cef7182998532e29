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

namespace {

bool IsNameChar(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' ||
         c == '-' || c == '.';
}
bool IsSchemeChar(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '+' ||
         c == '-' || c == '.';
}
// Where a URL or a value in a free text ends.
bool EndsToken(char c) {
  return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '"' || c == '\'' || c == '<' ||
         c == '>' || c == '`';
}

// Every "name=value" with a secret name gets "***" as its value.
std::string MaskPairs(std::string_view t) {
  std::string out;
  out.reserve(t.size());
  std::size_t i = 0;
  while (i < t.size()) {
    const char c = t[i];
    if (c != '=') {
      out += c;
      ++i;
      continue;
    }
    std::size_t n = out.size();
    while (n > 0 && IsNameChar(out[n - 1])) --n;
    out += '=';
    ++i;
    if (n == out.size() - 1 || !IsSecretName(std::string_view(out).substr(n, out.size() - 1 - n))) continue;
    std::size_t e = i;
    while (e < t.size() && !EndsToken(t[e]) && t[e] != '&' && t[e] != ',' && t[e] != ';' && t[e] != ')')
      ++e;
    if (e > i) out.append(kMask);
    i = e;
  }
  return out;
}

}  // namespace

std::string RedactText(std::string_view text) {
  std::string urls;
  urls.reserve(text.size());
  std::size_t i = 0;
  while (i < text.size()) {
    const std::size_t sep = text.find("://", i);
    if (sep == std::string_view::npos) {
      urls.append(text.substr(i));
      break;
    }
    std::size_t start = sep;
    while (start > i && IsSchemeChar(text[start - 1])) --start;
    std::size_t end = sep + 3;
    while (end < text.size() && !EndsToken(text[end])) ++end;
    // Punctuation that ends a sentence stays outside the URL.
    while (end > sep + 3 && (text[end - 1] == ',' || text[end - 1] == ';' || text[end - 1] == '.' ||
                             text[end - 1] == ')'))
      --end;
    urls.append(text.substr(i, start - i));
    if (start == sep) {
      urls.append(text.substr(sep, end - sep));
    } else {
      urls.append(RedactURL(text.substr(start, end - start)));
    }
    i = end;
  }
  return MaskPairs(urls);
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
