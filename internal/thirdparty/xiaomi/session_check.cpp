// The Xiaomi session check shared by xiaomi, gold and mih5.
#include "internal/thirdparty/xiaomi/session_check.h"

#include "internal/pkg/chansign/answer_fields.h"
#include "libs/utils/digest.h"
#include "libs/utils/gofmt.h"
#include "libs/utils/strings.h"

namespace brisend::tp::xiaomi {

StrMap SessionParams(const EntityApp& app, std::string_view session, std::string_view uid) {
  StrMap p{{"appId", app.ID}, {"session", std::string(session)}, {"uid", std::string(uid)}};
  p["signature"] = utils::HashHmac(utils::MapToRawStr(p), app.Secret);
  return p;
}

StrMap ParamsForLog(StrMap p) {
  p.erase("session");
  p.erase("signature");
  return p;
}

utils::Result<MiVerifyResult> ParseAnswer(std::string_view body) {
  MiVerifyResult r;
  const chansign::answer::Fields f{chansign::answer::Int("errcode", r.ErrCode),
                                  http::jsonrec::Text("errMsg", r.ErrMsg)};
  auto d = http::jsonrec::Decode(body, f);
  if (d.err) return utils::Error("unmarshal error: " + d.err.Text());
  return r;
}

std::string ReauthorizeText() {
  return "return {status=1520,msg=\"登录失败，请重新授权\"}";
}

std::string CodeText(int64_t code) {
  return utils::Sprintf("return {status=120,msg=\"系统错误，请稍后重试120(CODE:%v)\"}", code);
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
