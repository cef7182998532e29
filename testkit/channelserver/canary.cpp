#include "testkit/channelserver/canary.h"

#include <random>

#include "internal/pkg/log/log.h"

namespace testkit {

namespace {

std::string QueryEscaped(std::string_view s) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (char ch : s) {
    auto c = static_cast<unsigned char>(ch);
    if (std::isalnum(c) || c == '-' || c == '_' || c == '.' || c == '~') {
      out += static_cast<char>(c);
    } else if (c == ' ') {
      out += '+';
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 15];
    }
  }
  return out;
}

std::string JSONEscaped(std::string_view s) {
  std::string out;
  for (char c : s) {
    if (c == '"' || c == '\\') out += '\\';
    if (c == '/') out += "\\";  // "\/" is a valid JSON escape some writers use
    out += c;
  }
  return out;
}

std::string Base64(std::string_view s) {
  static constexpr char kAlpha[] =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  size_t i = 0;
  for (; i + 3 <= s.size(); i += 3) {
    uint32_t v = (uint8_t(s[i]) << 16) | (uint8_t(s[i + 1]) << 8) | uint8_t(s[i + 2]);
    for (int k = 18; k >= 0; k -= 6) out += kAlpha[(v >> k) & 63];
  }
  // The full groups are enough to recognise a long secret; the tail is left out.
  return out;
}

}  // namespace

SecretCanary::SecretCanary(bool capture_log) {
  if (capture_log) capture_ = std::make_unique<brisend::log::Capture>();
}

SecretCanary::~SecretCanary() = default;

std::string SecretCanary::Make(std::string_view label) {
  static thread_local std::mt19937_64 rng{std::random_device{}()};
  static constexpr char kHex[] = "0123456789abcdef";
  std::string s = "cnry-" + std::string(label) + "-";
  for (int i = 0; i < 12; ++i) s += kHex[rng() & 15];
  Watch(s, std::string(label));
  return s;
}

void SecretCanary::Watch(std::string secret, std::string label) {
  if (secret.size() < 6) return;
  Watched w;
  w.label = label.empty() ? secret.substr(0, 3) + "..." : std::move(label);
  w.forms.push_back(secret);
  for (std::string f : {QueryEscaped(secret), JSONEscaped(secret)}) {
    if (f != secret) w.forms.push_back(std::move(f));
  }
  std::string b = Base64(secret);
  if (b.size() >= 8) w.forms.push_back(std::move(b));
  watched_.push_back(std::move(w));
}

std::vector<std::string> SecretCanary::Find(std::string_view where, std::string_view text) const {
  std::vector<std::string> out;
  for (const Watched& w : watched_) {
    for (const std::string& f : w.forms) {
      if (text.find(f) != std::string_view::npos) {
        out.push_back(std::string(where) + ": " + w.label + " leaked");
        break;
      }
    }
  }
  return out;
}

std::vector<std::string> SecretCanary::LogLines() const {
  return capture_ ? capture_->Lines() : std::vector<std::string>{};
}

std::vector<std::string> SecretCanary::FindInLog() const {
  std::vector<std::string> out;
  for (const std::string& line : LogLines()) {
    for (std::string& f : Find("log line", line)) out.push_back(f + " in: " + line.substr(0, 200));
  }
  return out;
}

std::vector<std::string> SecretCanary::Leaks(std::string_view reply,
                                             const utils::Error& err) const {
  std::vector<std::string> out = Find("reply", reply);
  for (std::string& f : Find("error text", err.Text())) out.push_back(std::move(f));
  for (std::string& f : FindInLog()) out.push_back(std::move(f));
  return out;
}

}  // namespace testkit
