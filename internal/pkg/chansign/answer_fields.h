// Field kinds the channel answers need beyond the JSON record decoder's own: signed
// integers (optionally noting presence) and nested objects, with the decoder's rules
// (case-insensitive members, wrong types fail, null leaves a field unchanged).
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

#include "api/http/json_record.h"

namespace brisend::chansign::answer {

using http::jsonrec::Field;
using http::jsonrec::Fields;
using http::jsonrec::Json;

// A JSON integer in the signed 64-bit range.
inline Field Int(std::string_view name, int64_t& dst) {
  return Field{name, [name, &dst](const Json& v) -> utils::Error {
                 if (v.is_number_integer() && !(v.is_number_unsigned() && v.get<uint64_t>() > INT64_MAX)) {
                   dst = v.get<int64_t>();
                   return {};
                 }
                 return http::jsonrec::TypeError(name, "int", v);
               }};
}
// The same, remembering that the member was there.
inline Field Int(std::string_view name, std::optional<int64_t>& dst) {
  return Field{name, [name, &dst](const Json& v) -> utils::Error {
                 int64_t x = 0;
                 if (auto e = Int(name, x).set(v); e) return e;
                 dst = x;
                 return {};
               }};
}
// A nested object decoded into its own fields (which must outlive the call).
inline Field Object(std::string_view name, const Fields& inner) {
  return Field{name, [name, &inner](const Json& v) -> utils::Error {
                 if (!v.is_object()) return http::jsonrec::TypeError(name, "object", v);
                 return http::jsonrec::Decode(v.dump(-1, ' ', false, Json::error_handler_t::replace), inner).err;
               }};
}

}  // namespace brisend::chansign::answer
