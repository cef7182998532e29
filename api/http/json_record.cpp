// JSON objects into fixed records.
#include "api/http/json_record.h"

#include <algorithm>
#include <unordered_map>
#include <utility>

namespace brisend::http::jsonrec {
namespace {

bool EqualFoldASCII(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    auto x = static_cast<unsigned char>(a[i]);
    auto y = static_cast<unsigned char>(b[i]);
    if (x >= 'A' && x <= 'Z') x = static_cast<unsigned char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<unsigned char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

std::string_view KindOf(const Json& v) {
  switch (v.type()) {
    case Json::value_t::null:
      return "null";
    case Json::value_t::boolean:
      return "bool";
    case Json::value_t::string:
      return "string";
    case Json::value_t::array:
      return "array";
    case Json::value_t::object:
      return "object";
    default:
      return "number";
  }
}

}  // namespace

::utils::Error TypeError(std::string_view name, std::string_view want, const Json& got) {
  std::string t = "json: cannot unmarshal ";
  t.append(KindOf(got)).append(" into field ").append(name).append(" of type ").append(want);
  return ::utils::Error(std::move(t));
}

Field Text(std::string_view name, std::string& dst) {
  return Field{name, [name, &dst](const Json& v) -> ::utils::Error {
                 if (!v.is_string()) return TypeError(name, "string", v);
                 dst = v.get_ref<const std::string&>();
                 return {};
               }};
}

Field Flag(std::string_view name, bool& dst) {
  return Field{name, [name, &dst](const Json& v) -> ::utils::Error {
                 if (!v.is_boolean()) return TypeError(name, "bool", v);
                 dst = v.get<bool>();
                 return {};
               }};
}

Decoded Decode(std::string_view text, const Fields& fields) {
  Decoded d;
  // Where each top-level member last appears in the text. A member repeated with the same
  // spelling keeps its first place in the parsed object (with the later value), so the place
  // of its last occurrence is recorded here to let the last one in the text win.
  std::unordered_map<std::string, std::size_t> lastAt;
  std::size_t seq = 0;
  Json::parser_callback_t onEvent = [&](int depth, Json::parse_event_t ev, Json& parsed) {
    if (ev == Json::parse_event_t::key && depth == 1 && parsed.is_string())
      lastAt[parsed.get<std::string>()] = ++seq;
    return true;
  };
  Json doc = Json::parse(text.begin(), text.end(), onEvent, /*allow_exceptions=*/false);
  if (doc.is_discarded()) {
    d.err = ::utils::Error(text.empty() ? "unexpected end of JSON input" : "invalid json");
    return d;
  }
  if (doc.is_null()) {
    d.wasNull = true;
    return d;
  }
  if (!doc.is_object()) {
    d.err =
        ::utils::Error("json: cannot unmarshal " + std::string(KindOf(doc)) + " into an object");
    return d;
  }
  std::vector<std::pair<std::size_t, Json::const_iterator>> members;
  members.reserve(doc.size());
  for (auto it = doc.cbegin(); it != doc.cend(); ++it) members.emplace_back(lastAt[it.key()], it);
  std::sort(members.begin(), members.end(),
            [](const auto& a, const auto& b) { return a.first < b.first; });
  for (const auto& [at, it] : members) {
    const std::string& key = it.key();
    const Json& value = it.value();
    if (value.is_null()) continue;
    for (const Field& f : fields) {
      if (!EqualFoldASCII(key, f.name)) continue;
      if (::utils::Error e = f.set(value); e) {
        d.err = std::move(e);
        return d;
      }
      break;
    }
  }
  return d;
}

}  // namespace brisend::http::jsonrec
