// Strict reading of YAML nodes into typed values: integers are checked against the width of
// their field, texts take any scalar, a null value leaves the field as it is, and the first
// failure names the key path ("hall.port[1]") and its line.
#pragma once

#include <yaml-cpp/yaml.h>

#include <charconv>
#include <cstdint>
#include <limits>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "configs/env_opt_fields.h"
#include "libs/utils/error.h"

namespace brisend::configs::yamlread {

struct Ctx {
  utils::Error err;
  void Fail(const YAML::Node& n, const std::string& path, std::string_view what);
};

// A scalar that YAML would not take as a plain number or boolean (quoted or tagged !!str).
bool IsTextScalar(const YAML::Node& n);
// Integer text in the forms YAML allows: sign, decimal, 0x, 0o, 0b. False on any other text.
bool ParseInteger(std::string_view s, bool& negative, uint64_t& magnitude);
bool ParseBool(std::string_view s, bool& out);
bool ParseFloat(std::string_view s, double& out);

template <class T>
constexpr const char* TypeName() {
  if constexpr (std::is_same_v<T, bool>)
    return "boolean";
  else if constexpr (std::is_floating_point_v<T>)
    return "decimal number";
  else if constexpr (std::is_signed_v<T>) {
    if constexpr (sizeof(T) == 8)
      return "signed 64-bit integer";
    else if constexpr (sizeof(T) == 4)
      return "signed 32-bit integer";
    else if constexpr (sizeof(T) == 2)
      return "signed 16-bit integer";
    else
      return "signed 8-bit integer";
  } else {
    if constexpr (sizeof(T) == 8)
      return "unsigned 64-bit integer";
    else if constexpr (sizeof(T) == 4)
      return "unsigned 32-bit integer";
    else if constexpr (sizeof(T) == 2)
      return "unsigned 16-bit integer";
    else
      return "byte (0 to 255)";
  }
}

template <class T>
struct IsOptional : std::false_type {};
template <class T>
struct IsOptional<std::optional<T>> : std::true_type {};

template <class T>
void Read(const YAML::Node& n, const std::string& path, T& out, Ctx& ctx);

template <class T>
bool ReadScalar(const YAML::Node& n, const std::string& path, T& out, Ctx& ctx) {
  if (!n.IsScalar()) {
    std::string want = "expected a ";
    want += TypeName<T>();
    ctx.Fail(n, path, want);
    return false;
  }
  const std::string& s = n.Scalar();
  auto bad = [&] { ctx.Fail(n, path, "cannot read \"" + s + "\" as " + TypeName<T>()); };
  if (IsTextScalar(n)) {
    bad();
    return false;
  }
  if constexpr (std::is_same_v<T, bool>) {
    if (!ParseBool(s, out)) return bad(), false;
  } else if constexpr (std::is_floating_point_v<T>) {
    if (!ParseFloat(s, out)) return bad(), false;
  } else {
    bool neg = false;
    uint64_t mag = 0;
    if (!ParseInteger(s, neg, mag)) return bad(), false;
    if constexpr (std::is_signed_v<T>) {
      const uint64_t limit = neg ? uint64_t(std::numeric_limits<T>::max()) + 1
                                 : uint64_t(std::numeric_limits<T>::max());
      if (mag > limit) return bad(), false;
      out = neg ? static_cast<T>(-static_cast<int64_t>(mag - 1) - 1) : static_cast<T>(mag);
    } else {
      if ((neg && mag != 0) || mag > uint64_t(std::numeric_limits<T>::max())) return bad(), false;
      out = static_cast<T>(mag);
    }
  }
  return true;
}

template <class T>
void Read(const YAML::Node& n, const std::string& path, T& out, Ctx& ctx) {
  if (ctx.err || !n.IsDefined() || n.IsNull()) return;
  if constexpr (std::is_same_v<T, std::string>) {
    if (!n.IsScalar()) return ctx.Fail(n, path, "expected a text");
    out = n.Scalar();
  } else if constexpr (std::is_arithmetic_v<T>) {
    ReadScalar(n, path, out, ctx);
  } else if constexpr (IsOptional<T>::value) {
    out.emplace();
    Read(n, path, *out, ctx);
  } else if constexpr (fields::Record<T>) {
    if (!n.IsMap()) return ctx.Fail(n, path, "expected a mapping");
    fields::Each(out, [&](const char* key, const char*, auto& field, fields::Flag) {
      if (ctx.err) return;
      const YAML::Node child = n[key];
      Read(child, path.empty() ? std::string(key) : path + "." + key, field, ctx);
    });
  } else {
    ReadContainer(n, path, out, ctx);
  }
}

template <class E>
void ReadContainer(const YAML::Node& n, const std::string& path, std::vector<E>& out, Ctx& ctx) {
  if (!n.IsSequence()) return ctx.Fail(n, path, "expected a list");
  out.clear();
  out.reserve(n.size());
  for (std::size_t i = 0; i < n.size() && !ctx.err; ++i) {
    E e{};
    Read(n[i], path + "[" + std::to_string(i) + "]", e, ctx);
    out.push_back(std::move(e));
  }
}

template <class K, class V>
void ReadContainer(const YAML::Node& n, const std::string& path, std::map<K, V>& out, Ctx& ctx) {
  if (!n.IsMap()) return ctx.Fail(n, path, "expected a mapping");
  out.clear();
  for (auto it = n.begin(); it != n.end() && !ctx.err; ++it) {
    const YAML::Node key = it->first;
    K k{};
    if (key.IsNull()) {
      if constexpr (!std::is_same_v<K, std::string>) return ctx.Fail(key, path, "map key is null");
    } else if constexpr (std::is_same_v<K, std::string>) {
      if (!key.IsScalar()) return ctx.Fail(key, path, "map key is not a text");
      k = key.Scalar();
    } else {
      if (!ReadScalar(key, path + "." + (key.IsScalar() ? key.Scalar() : std::string("?")), k, ctx))
        return;
    }
    V v{};
    Read(it->second, path + "." + (key.IsScalar() ? key.Scalar() : std::string("?")), v, ctx);
    out[k] = std::move(v);
  }
}

}  // namespace brisend::configs::yamlread
