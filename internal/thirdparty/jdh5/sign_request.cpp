// The jd pin-check headers and body.
#include "internal/thirdparty/jdh5/sign_request.h"

#include <nlohmann/json.hpp>

#include "internal/thirdparty/frame/course.h"

namespace brisend::tp::jdh5 {

Headers CheckPinHeaders(std::string_view version, std::string_view venderID, std::string_view key,
                        std::string_view timestamp, std::string_view uuidHex) {
  const std::string uuid = std::string(venderID) + std::string(uuidHex);
  std::string text(venderID);
  text.append(uuid).append(timestamp).append(version);
  return Headers{{"Content-Type", "application/json"},  {"Accept", "application/json"},
                 {"version", std::string(version)},     {"venderId", std::string(venderID)},
                 {"timestamp", std::string(timestamp)}, {"uuid", uuid},
                 {"author", HmacSha256Hex(text, key)}};
}

std::string CheckPinBody(std::string_view ticket) {
  nlohmann::json j = nlohmann::json::object();
  j["userPin"] = std::string(ticket);
  return j.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

}  // namespace brisend::tp::jdh5
