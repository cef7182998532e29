// The one text formatter of the system: printf-style formatting with the verbs and
// renderings the platform's texts are written in (%v %+v %q %d %s %x %X %o %b %c %t %e %f %g
// %%), the print-join rule, and substitution of configured templates.
//
// Renderings of %v: integers in decimal, floats shortest ("1.5", "1e+06"), bool true/false,
// texts unchanged, byte vectors as "[1 2 3]", durations as "1.5s"/"2m3s"/"100ms", an empty
// utils::Error as "<nil>", lists as "[a b]", maps as "map[k:v]" (sorted by key).
// A missing argument renders "%!d(MISSING)", surplus ones "%!(EXTRA int=1, string=a)", a verb
// that does not fit its argument "%!d(string=hi)". Never throws, never reads past its
// arguments.
//
// Extension point for other types, found by argument-dependent lookup:
//   std::string FormatArg(const T&);        // %v and %s
//   std::string FormatArgPlus(const T&);    // %+v (optional; field names shown)
// or a member `std::string String() const`. Enums print as their number.
//
// Configured templates (URLs from configuration) must never be used as a format string:
// fill them with FillTemplate, which substitutes %s %d %v in order, turns %% into % and
// leaves every other byte as it stands.
#pragma once

#include <array>
#include <chrono>
#include <concepts>
#include <cstdint>
#include <map>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <unordered_map>
#include <vector>

#include "libs/utils/error.h"

namespace utils {
namespace gofmt {

enum class Kind : uint8_t { Int, Uint, Float, Float32, Bool, Str, Bytes, Err, Dur, Custom };

// One type-erased argument; it refers to the caller's value, so it lives only for one call.
struct Arg {
  Kind kind = Kind::Custom;
  const char* type = "";  // type name shown in "%!d(type=value)"
  int64_t i = 0;
  uint64_t u = 0;
  double f = 0;
  bool b = false;
  bool nil = false;      // empty Error, null text pointer
  std::string_view s;    // Str, Bytes, Err
  const void* obj = nullptr;
  std::string (*render)(const void*, bool plus) = nullptr;  // Custom
};

template <class T>
Arg MakeArg(const T& v);

template <class T>
struct IsVector : std::false_type {};
template <class T, class Al>
struct IsVector<std::vector<T, Al>> : std::true_type {};
template <class T>
struct IsMap : std::false_type {};
template <class K, class V, class C, class Al>
struct IsMap<std::map<K, V, C, Al>> : std::true_type {};
template <class K, class V, class H, class E, class Al>
struct IsMap<std::unordered_map<K, V, H, E, Al>> : std::true_type {};
template <class T>
struct IsByteArray : std::false_type {};
template <size_t N>
struct IsByteArray<std::array<uint8_t, N>> : std::true_type {};
template <class T>
struct IsDuration : std::false_type {};
template <class R, class P>
struct IsDuration<std::chrono::duration<R, P>> : std::true_type {};

template <class T>
concept HasFormatArg = requires(const T& v) {
  { FormatArg(v) } -> std::convertible_to<std::string>;
};
template <class T>
concept HasFormatArgPlus = requires(const T& v) {
  { FormatArgPlus(v) } -> std::convertible_to<std::string>;
};
template <class T>
concept HasStringMethod = requires(const T& v) {
  { v.String() } -> std::convertible_to<std::string>;
};

// %v (plus: %+v) of one argument, appended to out.
void AppendValue(std::string& out, const Arg& a, bool plus);
std::string ValueString(const Arg& a, bool plus);

std::string Format(std::string_view format, std::span<const Arg> args);
std::string Join(std::span<const Arg> args);
std::string Fill(std::string_view tmpl, std::span<const Arg> args);

template <class T>
std::string RenderList(const void* p, bool plus) {
  const T& v = *static_cast<const T*>(p);
  std::string out = "[";
  bool first = true;
  for (const auto& e : v) {
    if (!first) out += ' ';
    first = false;
    AppendValue(out, MakeArg(e), plus);
  }
  out += ']';
  return out;
}

std::string RenderMapSorted(std::vector<std::pair<std::string, std::string>> items);

template <class T>
std::string RenderMap(const void* p, bool plus) {
  const T& m = *static_cast<const T*>(p);
  std::vector<std::pair<std::string, std::string>> items;
  items.reserve(m.size());
  for (const auto& [k, v] : m) items.emplace_back(ValueString(MakeArg(k), plus), ValueString(MakeArg(v), plus));
  return RenderMapSorted(std::move(items));
}

template <class T>
std::string RenderCustom(const void* p, bool plus) {
  const T& v = *static_cast<const T*>(p);
  if constexpr (HasFormatArgPlus<T>) {
    if (plus) return std::string(FormatArgPlus(v));
  }
  if constexpr (HasFormatArg<T>) {
    return std::string(FormatArg(v));
  } else {
    (void)plus;
    return std::string(v.String());
  }
}

template <class T>
constexpr const char* IntName() {
  if constexpr (std::is_signed_v<T>) {
    if constexpr (sizeof(T) == 1) return "int8";
    else if constexpr (sizeof(T) == 2) return "int16";
    else if constexpr (std::is_same_v<T, int>) return "int";
    else if constexpr (sizeof(T) == 4) return "int32";
    else return "int64";
  } else {
    if constexpr (sizeof(T) == 1) return "uint8";
    else if constexpr (sizeof(T) == 2) return "uint16";
    else if constexpr (std::is_same_v<T, unsigned>) return "uint";
    else if constexpr (sizeof(T) == 4) return "uint32";
    else return "uint64";
  }
}

template <class T>
Arg MakeArg(const T& v) {
  using D = std::remove_cvref_t<T>;
  Arg a;
  if constexpr (std::is_same_v<D, bool>) {
    a.kind = Kind::Bool, a.type = "bool", a.b = v;
  } else if constexpr (std::is_same_v<D, char>) {
    a.kind = Kind::Str, a.type = "string", a.s = std::string_view(&v, 1);
  } else if constexpr (std::is_enum_v<D>) {
    return MakeArg(static_cast<std::underlying_type_t<D>>(v));
  } else if constexpr (std::is_integral_v<D> && std::is_signed_v<D>) {
    a.kind = Kind::Int, a.type = IntName<D>(), a.i = static_cast<int64_t>(v);
  } else if constexpr (std::is_integral_v<D>) {
    a.kind = Kind::Uint, a.type = IntName<D>(), a.u = static_cast<uint64_t>(v);
  } else if constexpr (std::is_same_v<D, float>) {
    a.kind = Kind::Float32, a.type = "float32", a.f = v;
  } else if constexpr (std::is_floating_point_v<D>) {
    a.kind = Kind::Float, a.type = "float64", a.f = static_cast<double>(v);
  } else if constexpr (std::is_same_v<D, const char*> || std::is_same_v<D, char*>) {
    a.kind = Kind::Str, a.type = "string";
    if (v == nullptr) a.nil = true;
    else a.s = std::string_view(v);
  } else if constexpr (std::is_same_v<D, Error>) {
    a.kind = Kind::Err, a.type = "error", a.nil = !v.Failed(), a.s = v.Text();
  } else if constexpr (std::is_same_v<D, std::vector<uint8_t>> || std::is_same_v<D, std::span<const uint8_t>> ||
                       std::is_same_v<D, std::span<uint8_t>> || IsByteArray<D>::value) {
    a.kind = Kind::Bytes, a.type = "[]uint8";
    a.s = std::string_view(reinterpret_cast<const char*>(v.data()), v.size());
  } else if constexpr (IsDuration<D>::value) {
    a.kind = Kind::Dur, a.type = "time.Duration";
    a.i = static_cast<int64_t>(std::chrono::duration_cast<std::chrono::nanoseconds>(v).count());
  } else if constexpr (HasFormatArg<D> || HasStringMethod<D>) {
    a.kind = Kind::Custom, a.type = "value", a.obj = &v, a.render = &RenderCustom<D>;
  } else if constexpr (std::is_convertible_v<const D&, std::string_view>) {
    a.kind = Kind::Str, a.type = "string", a.s = std::string_view(v);
  } else if constexpr (IsVector<D>::value) {
    a.kind = Kind::Custom, a.type = "slice", a.obj = &v, a.render = &RenderList<D>;
  } else if constexpr (IsMap<D>::value) {
    a.kind = Kind::Custom, a.type = "map", a.obj = &v, a.render = &RenderMap<D>;
  } else {
    static_assert(sizeof(D) == 0, "utils::Sprintf: give this type a FormatArg(const T&) overload");
  }
  return a;
}

}  // namespace gofmt

// Formats as printf does, with the renderings above. Never throws.
template <class... A>
std::string Sprintf(std::string_view format, const A&... args) {
  const gofmt::Arg arr[sizeof...(A) + 1] = {gofmt::MakeArg(args)..., gofmt::Arg{}};
  return gofmt::Format(format, std::span<const gofmt::Arg>(arr, sizeof...(A)));
}

// Joins the values in their %v form, with a blank between two neighbours only when neither
// is a text.
template <class... A>
std::string Sprint(const A&... args) {
  const gofmt::Arg arr[sizeof...(A) + 1] = {gofmt::MakeArg(args)..., gofmt::Arg{}};
  return gofmt::Join(std::span<const gofmt::Arg>(arr, sizeof...(A)));
}

// The values in their %v form with a blank between every two, then a line feed.
template <class... A>
std::string Sprintln(const A&... args) {
  std::string out;
  ((out.empty() ? void() : void(out += ' '), out += Sprintf("%v", args)), ...);
  out += '\n';
  return out;
}

// An Error whose text is Sprintf(format, args...); %w renders as %v.
template <class... A>
Error Errorf(std::string_view format, const A&... args) {
  return Error(Sprintf(format, args...));
}

// Fills a configured template: %s, %d and %v are replaced by the next value in its %v form,
// %% becomes %, everything else (other verbs, "%2F", flags) stays as written. A placeholder
// without a value becomes empty; values without a placeholder are dropped.
template <class... A>
std::string FillTemplate(std::string_view tmpl, const A&... args) {
  const gofmt::Arg arr[sizeof...(A) + 1] = {gofmt::MakeArg(args)..., gofmt::Arg{}};
  return gofmt::Fill(tmpl, std::span<const gofmt::Arg>(arr, sizeof...(A)));
}

// A text in double quotes with escapes for quote, backslash, control bytes, invalid
// UTF-8 (\xNN) and unprintable code points; other UTF-8 unchanged.
std::string Quote(std::string_view s);

// A duration as text: "0s", "1.5µs", "100ms", "2m3.5s", "1h0m0s".
std::string DurationString(int64_t nanos);

}  // namespace utils
