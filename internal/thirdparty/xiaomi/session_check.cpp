// The Xiaomi session check shared by xiaomi, gold and mih5.
#include "internal/thirdparty/xiaomi/session_check.h"

#include "internal/thirdparty/frame/answer.h"
#include "internal/thirdparty/frame/course.h"
#include "internal/thirdparty/frame/section.h"
#include "libs/utils/digest.h"
#include "libs/utils/gofmt.h"
#include "libs/utils/strings.h"

namespace brisend::tp::xiaomi {

void ReadApp(tp::Section& s, EntityApp& app) {
  s.Read("id", app.ID);
  s.Read("key", app.Key);
  s.Read("secret", app.Secret);
}

StrMap SessionParams(const EntityApp& app, std::string_view session, std::string_view uid) {
  StrMap p{{"appId", app.ID}, {"session", std::string(session)}, {"uid", std::string(uid)}};
  p["signature"] = ::utils::HashHmac(::utils::MapToRawStr(p), app.Secret);
  return p;
}

::utils::Result<MiVerifyResult> ParseAnswer(std::string_view body) {
  MiVerifyResult r;
  if (::utils::Error e =
          DecodeAnswer(body, {Member("errcode", r.ErrCode), Member("errMsg", r.ErrMsg)});
      e) {
    return ::utils::Error("unmarshal error: " + e.Text());
  }
  return r;
}

thirdparty::VerifyOutcome CodeRefused(const MiVerifyResult& a, std::string_view name,
                                      bool reauthorize1520) {
  ::utils::Error err =
      ::utils::Errorf("%s verify failed, code: %v, msg: %v", name, a.ErrCode, a.ErrMsg);
  if (reauthorize1520 && a.ErrCode == MiCodeReauthorize)
    return RefuseWithMsg(ReauthorizeRefusal(), std::move(err));
  return RefuseWithMsg(CodeRefusal(a.ErrCode), std::move(err));
}

thirdparty::Result SuccessResult(const thirdparty::Params& p, uint16_t userFrom) {
  thirdparty::Result r;
  const std::string uid = p.Get("uid");
  r.UserName = "xiaomi-" + uid;
  r.OpenID = uid;
  r.Sex = 1;
  r.NickName = p.Get("nickname");
  if (r.NickName.empty()) r.NickName = r.UserName;
  r.UserFrom = userFrom;
  return r;
}

HashFields SessionHashFields(std::string_view session, std::string_view uid, bool h5) {
  HashFields f{{"mi_session", std::string(session)}};
  if (h5) f.emplace_back("miH5_session", std::string(session));
  f.emplace_back("mi_uid", std::string(uid));
  return f;
}

}  // namespace brisend::tp::xiaomi
