// Filling configured URL templates, and query escaping.
//
// A URL template from "thirdparty.yaml" is a printf-style text ("https://h/x?appid=%s&code=%s").
// It is never used as a format string: FillURL substitutes %s, %d and %v in order with the
// values, each query-escaped, so a value sent by a client can add no parameter and change
// no path; %% becomes %; every other byte ("%2F", other verbs) stays as written. A
// placeholder without a value becomes empty; surplus values are dropped.
//
//   std::string url = tp::FillURL(cfg.Oauth2URL, appID, secret, code);
//   std::string url = tp::FillURL("%v%v?accessToken=%v", tp::Verbatim(base), tp::Verbatim(path),
//   token);
//
// Verbatim marks a value from configuration (or one the caller escaped already) that is
// inserted as it is. Build the URL into a local before a co_await that uses it.
// Stateless; any thread.
#pragma once

#include <concepts>
#include <string>
#include <string_view>

namespace brisend::tp {

// Query-component escaping: ASCII letters, digits, "-", "_", ".", "~" stay, a space becomes
// "+", every other byte "%" and two upper-case hex digits.
std::string QueryEscape(std::string_view s);

// One value for FillURL: a text or an integer (decimal), escaped unless Verbatim.
class URLValue {
 public:
  URLValue(std::string_view s) : text_(s) {}      // NOLINT: implicit by design
  URLValue(const std::string& s) : text_(s) {}    // NOLINT
  URLValue(const char* s) : text_(s ? s : "") {}  // NOLINT
  template <std::integral T>
  URLValue(T v) : text_(std::to_string(v)) {}  // NOLINT
  static URLValue Verbatim(std::string_view s) {
    URLValue v(s);
    v.verbatim_ = true;
    return v;
  }
  std::string Rendered() const;

 private:
  std::string text_;
  bool verbatim_ = false;
};

inline URLValue Verbatim(std::string_view s) {
  return URLValue::Verbatim(s);
}

std::string FillURLValues(std::string_view tmpl, const URLValue* values, size_t n);

template <class... A>
std::string FillURL(std::string_view tmpl, const A&... values) {
  if constexpr (sizeof...(A) == 0) {
    return FillURLValues(tmpl, nullptr, 0);
  } else {
    const URLValue arr[] = {URLValue(values)...};
    return FillURLValues(tmpl, arr, sizeof...(A));
  }
}

}  // namespace brisend::tp
