// The Douyin user check.
#include "internal/thirdparty/douyin/user_check.h"

#include "libs/utils/digest.h"
#include "libs/utils/strings.h"

namespace brisend::tp::douyin {

std::string getSign(const chansign::SignParams& p, std::string_view secret) {
  return chansign::HmacSha1Base64(chansign::Encode(p), secret);
}

chansign::SignParams VerifyParams(const EntityApp& app, std::string_view accessToken,
                                  int64_t unixSeconds) {
  chansign::SignParams p{{"app_id", std::to_string(app.ID)},
                         {"ts", std::to_string(unixSeconds)},
                         {"access_token", std::string(accessToken)}};
  p["sign"] = getSign(p, app.Secret);
  return p;
}

thirdparty::Result SuccessResult(const VerifyUserResult& a) {
  thirdparty::Result r;
  r.UserName = ::utils::Md5Sum(a.Data.SdkOpenID);
  r.OpenID = a.Data.SdkOpenID;
  r.NickName = ::utils::CutUTF8(a.Data.NickName.empty() ? r.UserName : a.Data.NickName, 8);
  r.AvatarURL = a.Data.AvatarURL;
  return r;
}

}  // namespace brisend::tp::douyin
