// The jd pin check: headers signed with HMAC-SHA256 and a JSON body.
//
//   author = hex(HMAC-SHA256(venderId + uuid + timestamp + version, key))
//   uuid = venderId + 32 lower-case hex digits of a random UUID; timestamp = local
//   yyyyMMddHHmmss
//
// Pure; any thread.
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace brisend::tp::jdh5 {

using Headers = std::vector<std::pair<std::string, std::string>>;

// The request headers, in the order they are sent.
Headers CheckPinHeaders(std::string_view version, std::string_view venderID, std::string_view key,
                        std::string_view timestamp, std::string_view uuidHex);
// {"userPin": ticket} with the ticket as an escaped JSON string.
std::string CheckPinBody(std::string_view ticket);

}  // namespace brisend::tp::jdh5
