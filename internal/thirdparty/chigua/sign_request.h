// The chigua signed request: five pairs signed with the hex of a hex MD5, sent as a form.
//
//   sign = hex(md5hex(Encode(appId, timeStamp, token, uid, version) + app_key))  (64 digits)
//
// Pure; any thread.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "internal/pkg/chansign/chansign.h"

namespace brisend::tp::chigua {

inline constexpr std::string_view kVersion = "v1.0.1";

// uid, token, appId, version, timeStamp and sign.
chansign::SignParams VerifyParams(std::string_view appID, std::string_view appKey,
                                  std::string_view uid, std::string_view token, int64_t unixMillis);

}  // namespace brisend::tp::chigua
