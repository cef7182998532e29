// JSON objects decoded into fixed records, as the login endpoints (and the channel answers)
// read them:
//   - members match the record's fields regardless of ASCII letter case ("AppID", "APPID"
//     and "appid" all fill `appid`); when several match, the last one in the text wins;
//   - members the record does not name are ignored, whatever their value;
//   - fields without a member keep their zero value; a member whose value is null leaves
//     its field unchanged;
//   - a value of the wrong JSON type, or a number that is not an integer in the field's
//     range, fails the whole decoding;
//   - text that is not one JSON value (or not an object) fails; the JSON literal null is
//     reported as such, so callers decide whether it counts as an empty object.
// Error texts name the member and the expected type, never the value.
//
//   std::string name; uint32_t appID = 0; bool zolte = false;
//   jsonrec::Fields f{jsonrec::Text("username", name), jsonrec::Uint("appid", appID),
//                     jsonrec::Flag("iszolteplatform", zolte)};
//   auto r = jsonrec::Decode(body, f);   // r.err, r.wasNull
//
// Pure and stateless; any thread. The bound fields must outlive the Fields object.
#pragma once

#include <cstdint>
#include <functional>
#include <limits>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "libs/utils/error.h"

namespace brisend::http::jsonrec {

using Json = nlohmann::ordered_json;

// One field of a record: its member name and how a value is stored into it.
struct Field {
  std::string_view name;
  std::function<::utils::Error(const Json& v)> set;
};
using Fields = std::vector<Field>;

::utils::Error TypeError(std::string_view name, std::string_view want, const Json& got);

// A text field: a JSON string.
Field Text(std::string_view name, std::string& dst);
// A flag: a JSON boolean.
Field Flag(std::string_view name, bool& dst);
// An unsigned integer of the field's width: a JSON integer from 0 to its maximum.
template <class T>
requires(std::is_integral_v<T>&& std::is_unsigned_v<T> && !std::is_same_v<T, bool>) Field
    Uint(std::string_view name, T& dst) {
  return Field{name, [name, &dst](const Json& v) -> ::utils::Error {
                 if (v.is_number_unsigned()) {
                   auto u = v.get<std::uint64_t>();
                   if (u <= std::numeric_limits<T>::max()) {
                     dst = static_cast<T>(u);
                     return {};
                   }
                 } else if (v.is_number_integer() && v.get<std::int64_t>() >= 0) {
                   auto u = static_cast<std::uint64_t>(v.get<std::int64_t>());
                   if (u <= std::numeric_limits<T>::max()) {
                     dst = static_cast<T>(u);
                     return {};
                   }
                 }
                 return TypeError(name, "uint" + std::to_string(8 * sizeof(T)), v);
               }};
}

struct Decoded {
  ::utils::Error err;
  bool wasNull = false;  // the text was the JSON literal null; no field was touched
};

// Decodes one JSON object into the fields.
Decoded Decode(std::string_view text, const Fields& fields);

}  // namespace brisend::http::jsonrec
