// The meizu signed form.
#include "internal/thirdparty/meizu/sign_request.h"

#include "libs/utils/digest.h"
#include "libs/utils/strings.h"

namespace brisend::tp::meizu {

StrMap CheckSessionParams(std::string_view id, std::string_view secret, std::string_view session,
                          std::string_view uid, int64_t unixSeconds) {
  StrMap p{{"uid", std::string(uid)},
           {"ts", std::to_string(unixSeconds)},
           {"session_id", std::string(session)},
           {"app_id", std::string(id)}};
  p["sign"] = ::utils::Md5Sum(::utils::MapToRawStr(p) + ":" + std::string(secret));
  p["sign_type"] = "md5";
  return p;
}

}  // namespace brisend::tp::meizu
