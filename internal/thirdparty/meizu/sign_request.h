// The meizu session check's MD5-signed form.
//
//   sign = md5(MapToRawStr(app_id, session_id, ts, uid) ":" secret); sign_type = "md5"
//
// Pure; any thread.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <string_view>

namespace brisend::tp::meizu {

using StrMap = std::map<std::string, std::string>;

// app_id, session_id, ts, uid, sign and sign_type.
StrMap CheckSessionParams(std::string_view id, std::string_view secret, std::string_view session,
                          std::string_view uid, int64_t unixSeconds);

}  // namespace brisend::tp::meizu
