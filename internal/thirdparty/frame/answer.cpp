#include "internal/thirdparty/frame/answer.h"

#include <cmath>

#include "libs/utils/strings.h"

namespace brisend::tp {

namespace {

bool IEqual(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    unsigned char x = static_cast<unsigned char>(a[i]);
    unsigned char y = static_cast<unsigned char>(b[i]);
    if (x >= 'A' && x <= 'Z') x = static_cast<unsigned char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<unsigned char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

// Length of the valid UTF-8 sequence at s[i], or 0 when the bytes there are not one.
size_t Utf8SeqLen(std::string_view s, size_t i) {
  const auto b = [&](size_t k) { return static_cast<unsigned char>(s[k]); };
  unsigned char c = b(i);
  if (c < 0x80) return 1;
  size_t n = 0;
  unsigned char lo = 0x80, hi = 0xBF;
  if (c >= 0xC2 && c <= 0xDF) {
    n = 2;
  } else if (c >= 0xE0 && c <= 0xEF) {
    n = 3;
    if (c == 0xE0) lo = 0xA0;
    if (c == 0xED) hi = 0x9F;  // no surrogates
  } else if (c >= 0xF0 && c <= 0xF4) {
    n = 4;
    if (c == 0xF0) lo = 0x90;
    if (c == 0xF4) hi = 0x8F;
  } else {
    return 0;
  }
  if (i + n > s.size()) return 0;
  if (b(i + 1) < lo || b(i + 1) > hi) return 0;
  for (size_t k = 2; k < n; ++k) {
    if (b(i + k) < 0x80 || b(i + k) > 0xBF) return 0;
  }
  return n;
}

// The text with every invalid UTF-8 byte replaced by U+FFFD (only when there is one).
bool ValidUtf8(std::string_view s) {
  for (size_t i = 0; i < s.size();) {
    size_t n = Utf8SeqLen(s, i);
    if (n == 0) return false;
    i += n;
  }
  return true;
}

std::string ReplaceInvalidUtf8(std::string_view s) {
  std::string out;
  out.reserve(s.size() + 8);
  for (size_t i = 0; i < s.size();) {
    size_t n = Utf8SeqLen(s, i);
    if (n == 0) {
      out += "\xEF\xBF\xBD";
      ++i;
    } else {
      out.append(s.substr(i, n));
      i += n;
    }
  }
  return out;
}

// Deepest nesting of [ and { outside texts.
bool TooDeep(std::string_view s) {
  int depth = 0;
  bool in_str = false;
  for (size_t i = 0; i < s.size(); ++i) {
    char c = s[i];
    if (in_str) {
      if (c == '\\') {
        ++i;
      } else if (c == '"') {
        in_str = false;
      }
      continue;
    }
    if (c == '"') {
      in_str = true;
    } else if (c == '[' || c == '{') {
      if (++depth > kMaxDepth) return true;
    } else if (c == ']' || c == '}') {
      --depth;
    }
  }
  return false;
}

std::string Join(const std::string& prefix, std::string_view name) {
  if (prefix.empty()) return std::string(name);
  std::string p = prefix;
  p += '.';
  p.append(name);
  return p;
}

}  // namespace

utils::Result<Json> ParseJson(std::string_view body) {
  std::string fixed;
  std::string_view text = body;
  if (!ValidUtf8(body)) {
    fixed = ReplaceInvalidUtf8(body);
    text = fixed;
  }
  if (TooDeep(text)) return utils::Error("JSON nested too deeply");
  try {
    return Json::parse(text.begin(), text.end());
  } catch (const nlohmann::json::parse_error& e) {
    // The library's own text quotes the bytes it read, which may be part of a token.
    if (e.byte > text.size()) return utils::Error("unexpected end of JSON input");
    return utils::Error("invalid JSON at byte " + std::to_string(e.byte));
  } catch (const std::exception&) {
    return utils::Error("invalid JSON");
  }
}

namespace detail {

std::string TypeName(const Json& v) {
  switch (v.type()) {
    case Json::value_t::null:
      return "null";
    case Json::value_t::object:
      return "object";
    case Json::value_t::array:
      return "array";
    case Json::value_t::string:
      return "text";
    case Json::value_t::boolean:
      return "boolean";
    case Json::value_t::number_integer:
    case Json::value_t::number_unsigned:
      return "number";
    case Json::value_t::number_float:
      return "number";
    default:
      return "value";
  }
}

utils::Error TypeError(const Json& v, const std::string& path, std::string_view want) {
  std::string t = path.empty() ? std::string("answer") : path;
  t += ": want ";
  t.append(want);
  t += ", have ";
  t += TypeName(v);
  if (v.is_number_float() && (want.find("integer") != std::string_view::npos))
    t += " with a fraction or exponent";
  return utils::Error(std::move(t));
}

utils::Error Store(const Json& v, const std::string& path, std::string& out) {
  if (!v.is_string()) return TypeError(v, path, "text");
  out = v.get_ref<const std::string&>();
  return {};
}

utils::Error Store(const Json& v, const std::string& path, bool& out) {
  if (!v.is_boolean()) return TypeError(v, path, "boolean");
  out = v.get<bool>();
  return {};
}

utils::Error Store(const Json& v, const std::string& path, double& out) {
  if (!v.is_number()) return TypeError(v, path, "number");
  out = v.get<double>();
  return {};
}

utils::Error Store(const Json& v, const std::string& /*path*/, Json& out) {
  out = v;
  return {};
}

utils::Error StoreSigned(const Json& v, const std::string& path, int64_t lo, int64_t hi,
                         int64_t& out) {
  if (v.is_number_integer() && !v.is_number_unsigned()) {
    int64_t x = v.get<int64_t>();
    if (x < lo || x > hi) return utils::Error(path + ": integer out of range");
    out = x;
    return {};
  }
  if (v.is_number_unsigned()) {
    uint64_t x = v.get<uint64_t>();
    if (x > static_cast<uint64_t>(hi)) return utils::Error(path + ": integer out of range");
    out = static_cast<int64_t>(x);
    return {};
  }
  return TypeError(v, path, "integer");
}

utils::Error StoreUnsigned(const Json& v, const std::string& path, uint64_t hi, uint64_t& out) {
  if (v.is_number_unsigned()) {
    uint64_t x = v.get<uint64_t>();
    if (x > hi) return utils::Error(path + ": integer out of range");
    out = x;
    return {};
  }
  if (v.is_number_integer()) {
    int64_t x = v.get<int64_t>();
    if (x < 0) return utils::Error(path + ": integer out of range");
    if (static_cast<uint64_t>(x) > hi) return utils::Error(path + ": integer out of range");
    out = static_cast<uint64_t>(x);
    return {};
  }
  return TypeError(v, path, "unsigned integer");
}

}  // namespace detail

const Json* FindMember(const Json& obj, std::string_view name) {
  if (!obj.is_object()) return nullptr;
  const Json* folded = nullptr;
  for (auto it = obj.begin(); it != obj.end(); ++it) {
    if (it.key() == name) return &it.value();
    if (IEqual(it.key(), name)) folded = &it.value();
  }
  return folded;
}

Field Object(std::string name, Fields inner, bool* present) {
  return Field{std::move(name),
               [inner = std::move(inner)](const Json& v, const std::string& path) {
                 return DecodeFields(v, inner, path);
               },
               present};
}

utils::Error DecodeFields(const Json& v, const Fields& fields, const std::string& prefix) {
  if (v.is_null()) return {};
  if (!v.is_object()) return detail::TypeError(v, prefix, "object");
  // Members in the order they came; each goes to the field of its exact name, else to one
  // whose name matches regardless of case. A later member of the same field wins.
  for (auto it = v.begin(); it != v.end(); ++it) {
    const Field* target = nullptr;
    for (const Field& f : fields) {
      if (f.name == it.key()) {
        target = &f;
        break;
      }
    }
    if (!target) {
      for (const Field& f : fields) {
        if (IEqual(f.name, it.key())) {
          target = &f;
          break;
        }
      }
    }
    if (!target || it.value().is_null()) continue;
    if (utils::Error e = target->set(it.value(), Join(prefix, target->name))) return e;
    if (target->present) *target->present = true;
  }
  return {};
}

utils::Error DecodeAnswer(std::string_view body, const Fields& fields) {
  auto j = ParseJson(body);
  if (!j) return j.error();
  return DecodeFields(*j, fields);
}

utils::Result<Answer> Answer::Parse(std::string_view body) {
  auto j = ParseJson(body);
  if (!j) return j.error();
  return Answer(std::move(*j));
}

utils::Result<const Json*> Answer::Find(std::initializer_list<std::string_view> path,
                                        std::string& where) const {
  const Json* cur = &root_;
  for (std::string_view step : path) {
    where = Join(where, step);
    const Json* next = FindMember(*cur, step);
    if (!next || next->is_null()) return utils::Error("key path not found: " + where);
    cur = next;
  }
  return cur;
}

utils::Result<std::string> Answer::TextAt(std::initializer_list<std::string_view> path) const {
  std::string where;
  auto v = Find(path, where);
  if (!v) return v.error();
  std::string out;
  if (utils::Error e = detail::Store(**v, where, out)) return e;
  return out;
}

utils::Result<int64_t> Answer::IntAt(std::initializer_list<std::string_view> path) const {
  std::string where;
  auto v = Find(path, where);
  if (!v) return v.error();
  int64_t out = 0;
  if (utils::Error e = detail::StoreAny(**v, where, out)) return e;
  return out;
}

utils::Result<bool> Answer::BoolAt(std::initializer_list<std::string_view> path) const {
  std::string where;
  auto v = Find(path, where);
  if (!v) return v.error();
  bool out = false;
  if (utils::Error e = detail::Store(**v, where, out)) return e;
  return out;
}

utils::Result<double> Answer::NumberAt(std::initializer_list<std::string_view> path) const {
  std::string where;
  auto v = Find(path, where);
  if (!v) return v.error();
  double out = 0;
  if (utils::Error e = detail::Store(**v, where, out)) return e;
  return out;
}

utils::Result<Json> Answer::ValueAt(std::initializer_list<std::string_view> path) const {
  std::string where;
  auto v = Find(path, where);
  if (!v) return v.error();
  return **v;
}

}  // namespace brisend::tp
