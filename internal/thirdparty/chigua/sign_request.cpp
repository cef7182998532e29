// The chigua signed request.
#include "internal/thirdparty/chigua/sign_request.h"

namespace brisend::tp::chigua {

chansign::SignParams VerifyParams(std::string_view appID, std::string_view appKey,
                                  std::string_view uid, std::string_view token,
                                  int64_t unixMillis) {
  chansign::SignParams p{{"uid", std::string(uid)},
                         {"token", std::string(token)},
                         {"appId", std::string(appID)},
                         {"version", std::string(kVersion)},
                         {"timeStamp", std::to_string(unixMillis)}};
  p["sign"] = chansign::Md5HexHex(chansign::Encode(p) + std::string(appKey));
  return p;
}

}  // namespace brisend::tp::chigua
