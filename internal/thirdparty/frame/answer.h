// The reader of channel servers' JSON answers. Every verifier reads its answers through it,
// so the rules hold everywhere:
//
//   - members match their names regardless of letter case (a field whose name matches
//     exactly is preferred; of two members naming one field the later wins); members the
//     record does not name are ignored;
//   - null reads as absent: the target keeps its value;
//   - types are strict: a text where a number is expected fails, a number where a text is
//     expected fails, a fraction or exponent (1.0, 1e2) where an integer is expected fails,
//     an integer outside the target's range fails, a boolean takes only true/false;
//   - invalid UTF-8 inside texts becomes U+FFFD; nesting deeper than kMaxDepth fails;
//   - error texts name the member path and the types, never a value of the answer (an
//     answer may carry tokens).
//
// Two ways to read:
//
//   // 1. into a record, the usual way:
//   struct Reply { int64_t code = 0; std::string msg; std::string uid; } r;
//   ::utils::Error e = tp::DecodeAnswer(body, {tp::Member("code", r.code),
//                                            tp::Member("msg", r.msg),
//                                            tp::Object("data", {tp::Member("uid", r.uid)})});
//   if (e) -> refuse with ::utils::Errorf("unmarshal error: %s", e.Text())
//
//   // 2. field by field, where a field must be present:
//   auto a = tp::Answer::Parse(body);            // Result<Answer>
//   auto code = a->Int("code");                  // Result<int64_t>: absent, null or wrong type
//   fail auto uid = a->Text("data", "uid");
//
// Stateless; any thread.
#pragma once

#include <nlohmann/json.hpp>

#include <concepts>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "libs/utils/error.h"

namespace brisend::tp {

using Json = nlohmann::ordered_json;

// Deepest nesting of arrays and objects an answer may have.
inline constexpr int kMaxDepth = 64;

// Parses a channel answer (the rules above). Errors: "unexpected end of JSON input",
// "invalid JSON at byte N", "JSON nested too deeply".
::utils::Result<Json> ParseJson(std::string_view body);

// One named member of a record and where its value goes.
struct Field {
  std::string name;
  // Stores the member's value (never null) into the target; path names it in errors.
  std::function<::utils::Error(const Json& v, const std::string& path)> set;
  // Set to true when the member was present and not null (optional).
  bool* present = nullptr;
};
using Fields = std::vector<Field>;

namespace detail {

std::string TypeName(const Json& v);
::utils::Error TypeError(const Json& v, const std::string& path, std::string_view want);
::utils::Error Store(const Json& v, const std::string& path, std::string& out);
::utils::Error Store(const Json& v, const std::string& path, bool& out);
::utils::Error Store(const Json& v, const std::string& path, double& out);
::utils::Error Store(const Json& v, const std::string& path, Json& out);
::utils::Error StoreSigned(const Json& v, const std::string& path, int64_t lo, int64_t hi,
                         int64_t& out);
::utils::Error StoreUnsigned(const Json& v, const std::string& path, uint64_t hi, uint64_t& out);

template <class T>
::utils::Error StoreAny(const Json& v, const std::string& path, T& out);

template <class T>
::utils::Error StoreAny(const Json& v, const std::string& path, std::vector<T>& out) {
  if (!v.is_array()) return TypeError(v, path, "array");
  std::vector<T> tmp;
  tmp.reserve(v.size());
  for (size_t i = 0; i < v.size(); ++i) {
    T e{};
    if (!v[i].is_null()) {
      if (::utils::Error err = StoreAny(v[i], path + "[" + std::to_string(i) + "]", e)) return err;
    }
    tmp.push_back(std::move(e));
  }
  out = std::move(tmp);
  return {};
}

template <class T>
::utils::Error StoreAny(const Json& v, const std::string& path, std::optional<T>& out) {
  T tmp{};
  if (::utils::Error err = StoreAny(v, path, tmp)) return err;
  out = std::move(tmp);
  return {};
}

template <class T>
::utils::Error StoreAny(const Json& v, const std::string& path, T& out) {
  if constexpr (std::is_same_v<T, bool>) {
    return Store(v, path, out);
  } else if constexpr (std::is_integral_v<T> && std::is_signed_v<T>) {
    int64_t x = 0;
    if (::utils::Error e =
            StoreSigned(v, path, std::numeric_limits<T>::min(), std::numeric_limits<T>::max(), x))
      return e;
    out = static_cast<T>(x);
    return {};
  } else if constexpr (std::is_integral_v<T>) {
    uint64_t x = 0;
    if (::utils::Error e = StoreUnsigned(v, path, std::numeric_limits<T>::max(), x)) return e;
    out = static_cast<T>(x);
    return {};
  } else if constexpr (std::is_floating_point_v<T>) {
    double d = 0;
    if (::utils::Error e = Store(v, path, d)) return e;
    out = static_cast<T>(d);
    return {};
  } else {
    return Store(v, path, out);  // std::string, Json
  }
}

}  // namespace detail

// Reads an object's members into fields; prefix names the object in errors ("" for the
// top). A null value reads nothing; anything but an object or null fails.
::utils::Error DecodeFields(const Json& v, const Fields& fields, const std::string& prefix = "");
// Parses body and reads it into fields.
::utils::Error DecodeAnswer(std::string_view body, const Fields& fields);

// A member read into target: std::string, bool, integers of any width, float/double, Json
// (any value, kept raw), std::optional of these, std::vector of these (a JSON array).
template <class T>
Field Member(std::string name, T& target, bool* present = nullptr) {
  T* t = &target;
  return Field{
      std::move(name),
      [t](const Json& v, const std::string& path) { return detail::StoreAny(v, path, *t); },
      present};
}

// A member that is an object read by its own fields.
Field Object(std::string name, Fields inner, bool* present = nullptr);

// A member that is an array of objects; each element is read into a new T by fields(T&).
template <class T>
Field ListOf(std::string name, std::vector<T>& out, std::function<Fields(T&)> fields) {
  std::vector<T>* o = &out;
  return Field{std::move(name),
               [o, fields](const Json& v, const std::string& path) -> ::utils::Error {
                 if (!v.is_array()) return detail::TypeError(v, path, "array");
                 std::vector<T> tmp(v.size());
                 for (size_t i = 0; i < v.size(); ++i) {
                   std::string p = path + "[" + std::to_string(i) + "]";
                   if (v[i].is_null()) continue;
                   if (!v[i].is_object()) return detail::TypeError(v[i], p, "object");
                   if (::utils::Error e = DecodeFields(v[i], fields(tmp[i]), p)) return e;
                 }
                 *o = std::move(tmp);
                 return {};
               }};
}

// A parsed answer read field by field. Paths are member names from the top; each step
// matches regardless of case. A missing member, a null or a wrong type is an error:
// "key path not found: data.uid", "data.uid: want text, have number".
class Answer {
 public:
  static ::utils::Result<Answer> Parse(std::string_view body);
  explicit Answer(Json root) : root_(std::move(root)) {}

  template <class... P>
  ::utils::Result<std::string> Text(const P&... path) const {
    return TextAt({std::string_view(path)...});
  }
  template <class... P>
  ::utils::Result<int64_t> Int(const P&... path) const {
    return IntAt({std::string_view(path)...});
  }
  template <class... P>
  ::utils::Result<bool> Bool(const P&... path) const {
    return BoolAt({std::string_view(path)...});
  }
  template <class... P>
  ::utils::Result<double> Number(const P&... path) const {
    return NumberAt({std::string_view(path)...});
  }
  // Any value (not null).
  template <class... P>
  ::utils::Result<Json> Value(const P&... path) const {
    return ValueAt({std::string_view(path)...});
  }
  const Json& Root() const { return root_; }

  ::utils::Result<std::string> TextAt(std::initializer_list<std::string_view> path) const;
  ::utils::Result<int64_t> IntAt(std::initializer_list<std::string_view> path) const;
  ::utils::Result<bool> BoolAt(std::initializer_list<std::string_view> path) const;
  ::utils::Result<double> NumberAt(std::initializer_list<std::string_view> path) const;
  ::utils::Result<Json> ValueAt(std::initializer_list<std::string_view> path) const;

 private:
  ::utils::Result<const Json*> Find(std::initializer_list<std::string_view> path,
                                  std::string& where) const;
  Json root_;
};

// The member of an object whose name matches: exactly, else regardless of ASCII case (the
// last such member wins, as when decoding); null when none.
const Json* FindMember(const Json& obj, std::string_view name);

}  // namespace brisend::tp
