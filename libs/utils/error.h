// Errors as values: a short lower-case text, with context put in front of a cause
// ("init mysql conn: dial tcp: refused"). A default-constructed Error means "no error".
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <variant>

namespace utils {

class Error {
 public:
  Error() = default;
  explicit Error(std::string text) : failed_(true), text_(std::move(text)) {}
  explicit Error(const char* text) : failed_(true), text_(text) {}

  // True when this holds an error.
  explicit operator bool() const noexcept { return failed_; }
  bool Failed() const noexcept { return failed_; }
  const std::string& Text() const noexcept { return text_; }

  // "context: cause"; an empty Error stays empty.
  Error Wrap(std::string_view context) const {
    if (!failed_) return {};
    std::string t;
    t.reserve(context.size() + 2 + text_.size());
    t.append(context).append(": ").append(text_);
    return Error(std::move(t));
  }

  friend bool operator==(const Error& a, const Error& b) {
    return a.failed_ == b.failed_ && a.text_ == b.text_;
  }

 private:
  bool failed_ = false;
  std::string text_;
};

// A value or an error.
template <class T>
class Result {
 public:
  // An empty result holds the error "no value" until one is assigned.
  Result() : v_(std::in_place_index<1>, Error("no value")) {}
  Result(T value) : v_(std::in_place_index<0>, std::move(value)) {}  // NOLINT: implicit by design
  Result(Error err) : v_(std::in_place_index<1>, std::move(err)) {}  // NOLINT
  bool ok() const noexcept { return v_.index() == 0; }
  explicit operator bool() const noexcept { return ok(); }
  T& value() & { return std::get<0>(v_); }
  const T& value() const& { return std::get<0>(v_); }
  T&& value() && { return std::get<0>(std::move(v_)); }
  T* operator->() { return &std::get<0>(v_); }
  const T* operator->() const { return &std::get<0>(v_); }
  T& operator*() & { return std::get<0>(v_); }
  const T& operator*() const& { return std::get<0>(v_); }
  // The error; an empty Error when a value is held.
  Error error() const { return ok() ? Error() : std::get<1>(v_); }

 private:
  std::variant<T, Error> v_;
};

}  // namespace utils
