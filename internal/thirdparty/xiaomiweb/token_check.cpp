// The Xiaomi web token check.
#include "internal/thirdparty/xiaomiweb/token_check.h"

#include "internal/pkg/chansign/answer_fields.h"
#include "libs/utils/digest.h"
#include "libs/utils/strings.h"

namespace brisend::tp::xiaomiweb {

StrMap LoginParams(const EntityXiaomiwebApp& app, std::string_view token, int64_t unixSeconds) {
  StrMap p{{"token", std::string(token)},
           {"timestamp", std::to_string(unixSeconds * 1000)},
           {"appId", app.AppID},
           {"gameId", app.GameID}};
  p["sign"] = utils::Md5Sum(utils::MapToRawStr(p) + "&" + app.SecretKey);
  return p;
}

StrMap ParamsForLog(StrMap p) {
  p.erase("token");
  p.erase("sign");
  return p;
}

utils::Result<MiWebLoginValidateResult> ParseAnswer(std::string_view body) {
  MiWebLoginValidateResult r;
  namespace a = chansign::answer;
  const a::Fields data{a::Int("uid", r.Data.UID), http::jsonrec::Text("nickname", r.Data.NickName),
                       http::jsonrec::Text("avatar", r.Data.Avatar), a::Int("sex", r.Data.Sex)};
  const a::Fields f{a::Int("code", r.Code), http::jsonrec::Text("msg", r.Msg), a::Object("data", data)};
  auto d = http::jsonrec::Decode(body, f);
  if (d.err) return utils::Error("unmarshal error: " + d.err.Text());
  return r;
}

utils::Result<thirdparty::Result> SuccessResult(const MiWebLoginValidateResult& a, uint16_t userFrom) {
  if (!a.Data.UID) return utils::Error("miweb verify failed: answer without data.uid");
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
