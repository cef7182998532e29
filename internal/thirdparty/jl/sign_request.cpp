// The jl client and request signatures.
#include "internal/thirdparty/jl/sign_request.h"

#include "libs/utils/digest.h"

namespace brisend::tp::jl {
namespace {

bool EqualFold(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    auto x = static_cast<unsigned char>(a[i]), y = static_cast<unsigned char>(b[i]);
    if (x >= 'A' && x <= 'Z') x = static_cast<unsigned char>(x + 32);
    if (y >= 'A' && y <= 'Z') y = static_cast<unsigned char>(y + 32);
    if (x != y) return false;
  }
  return true;
}

}  // namespace

bool ClientSignOK(std::string_view appKey, std::string_view gameID, std::string_view isTest,
                  std::string_view uid, std::string_view sign) {
  std::string text;
  text.append("appkey=").append(appKey).append("&game_id=").append(gameID);
  text.append("&is_test=").append(isTest).append("&uid=").append(uid);
  return EqualFold(::utils::Md5Sum(text), sign);
}

chansign::SignParams UserInfoParams(std::string_view appKey, std::string_view thirdID,
                                    std::string_view uid, std::string_view gameID,
                                    int64_t unixNanos) {
  chansign::SignParams p{{"appkey", std::string(appKey)},
                         {"randstr", std::to_string(unixNanos)},
                         {"thirdid", std::string(thirdID)},
                         {"uid", std::string(uid)},
                         {"game_id", std::string(gameID)}};
  const std::string sign = ::utils::Md5Sum(chansign::Encode(p));
  p.erase("appkey");
  p["sign"] = sign;
  return p;
}

}  // namespace brisend::tp::jl
