// The Xiaomi web token check.
#include "internal/thirdparty/xiaomiweb/token_check.h"

#include "internal/thirdparty/frame/answer.h"
#include "libs/utils/digest.h"
#include "libs/utils/strings.h"

namespace brisend::tp::xiaomiweb {

StrMap LoginParams(const EntityXiaomiwebApp& app, std::string_view token, int64_t unixSeconds) {
  StrMap p{{"token", std::string(token)},
           {"timestamp", std::to_string(unixSeconds * 1000)},
           {"appId", app.AppID},
           {"gameId", app.GameID}};
  p["sign"] = ::utils::Md5Sum(::utils::MapToRawStr(p) + "&" + app.SecretKey);
  return p;
}

::utils::Result<MiWebLoginValidateResult> ParseAnswer(std::string_view body) {
  MiWebLoginValidateResult r;
  const ::utils::Error e = DecodeAnswer(
      body, {Member("code", r.Code), Member("msg", r.Msg),
             Object("data", {Member("uid", r.Data.UID), Member("nickname", r.Data.NickName),
                             Member("avatar", r.Data.Avatar), Member("sex", r.Data.Sex)})});
  if (e) return ::utils::Error("unmarshal error: " + e.Text());
  return r;
}

::utils::Result<thirdparty::Result> SuccessResult(const MiWebLoginValidateResult& a,
                                                  uint16_t userFrom) {
  if (!a.Data.UID) return ::utils::Error("miweb verify failed: answer without data.uid");
  thirdparty::Result r;
  r.OpenID = std::to_string(*a.Data.UID);
  r.UserName = "mi-" + r.OpenID;
  r.Sex = a.Data.Sex;
  r.AvatarURL = a.Data.Avatar;
  r.NickName = a.Data.NickName.empty() ? r.UserName : a.Data.NickName;
  r.UserFrom = userFrom;
  return r;
}

}  // namespace brisend::tp::xiaomiweb
