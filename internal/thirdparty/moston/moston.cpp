#include "internal/thirdparty/moston/moston.h"

#include <memory>

#include "configs/configs.h"
#include "internal/thirdparty/frame/answer.h"
#include "internal/thirdparty/frame/course.h"
#include "internal/thirdparty/frame/section.h"
#include "internal/thirdparty/frame/url.h"
#include "internal/pkg/utils/http.h"
#include "libs/utils/digest.h"
#include "libs/utils/gofmt.h"

namespace brisend::tp::moston {

::utils::Error Moston::Config(std::string_view section) {
  if (!Settings) Settings.emplace();
  return DecodeSection(section, [&](Section& s) {
    s.Read("access_token_url", Settings->AccessTokenURL);
    s.Read("userinfo_url", Settings->UserInfoURL);
    s.Read("key", Settings->Key);
    s.Read("secret", Settings->Secret);
    s.Read("token_cache_key", Settings->TokenCacheKey);
  });
}

boost::asio::awaitable<thirdparty::VerifyOutcome> Moston::Verify(thirdparty::Params& p) {
  thirdparty::Result r;
  const std::string openid = p.Get("openid");
  const std::string code = p.Get("code");
  if (!openid.empty()) {
    // By design an open ID the client presents is the identity, with no call.
    r.UserName = "mw" + ::utils::Md5Sum(openid);
    r.OpenID = openid;
    co_return Accept(std::move(r));
  }
  if (code.empty()) co_return Refuse(::utils::Error("either param(openid) or param(code) is required"));
  if (!Settings) co_return Refuse(::utils::Error("moston config is nil"));
  const EntityMoston& s = *Settings;

  std::string tokenURL = FillURL(s.AccessTokenURL, s.Key, s.Secret, code);
  brisend::utils::StrMap none;
  brisend::utils::StrMap headers;
  auto tok = co_await brisend::utils::Get(CallContext(), tokenURL, none, headers, true);
  if (!tok) co_return Refuse(::utils::Errorf("get failed, url: %v, error: %v", URLForLog(s.AccessTokenURL), tok.error().Text()));
  int64_t tcode = 0, expiresIn = 0;
  std::string tmsg, accessToken, refreshToken, tokenOpenID, tokenUnionID;
  ::utils::Error de = DecodeAnswer(
      *tok, {Member("code", tcode), Member("msg", tmsg),
             Object("data", {Member("access_token", accessToken), Member("expires_in", expiresIn),
                             Member("refresh_token", refreshToken), Member("open_id", tokenOpenID),
                             Member("union_id", tokenUnionID)})});
  if (de) co_return Refuse(::utils::Errorf("unmarshal RspMostonAccessToken failed, error: %s", de.Text()));
  if (tcode != 200) {
    co_return RefuseWithMsg(CodeRefusal(tcode), ::utils::Errorf("get access token failed, code: %v, msg: %v", tcode, tmsg));
  }

  std::string infoURL = FillURL(s.UserInfoURL, accessToken, tokenOpenID);
  auto info = co_await brisend::utils::Get(CallContext(), infoURL, none, headers, true);
  if (!info) co_return Refuse(::utils::Errorf("get failed, url: %v, error: %v", URLForLog(s.UserInfoURL), info.error().Text()));
  int64_t icode = 0, gender = 0;
  std::string imsg, nick, icon, infoOpenID, infoUnionID;
  de = DecodeAnswer(*info, {Member("code", icode), Member("msg", imsg),
                            Object("data", {Member("nick_name", nick), Member("user_icon", icon), Member("gender", gender),
                                            Member("open_id", infoOpenID), Member("union_id", infoUnionID)})});
  if (de) co_return Refuse(::utils::Errorf("unmarshal RspMostonUserInfo failed, error: %s", de.Text()));
  if (icode != 200) {
    co_return RefuseWithMsg(CodeRefusal(icode), ::utils::Errorf("get moston userinfo failed, code: %v, msg: %v", icode, imsg));
  }
  // The profile must name its player; an empty open ID would be one account for everyone.
  if (infoOpenID.empty()) co_return Refuse(::utils::Error("get moston userinfo failed: empty open id"));
  r.UserName = "mw" + ::utils::Md5Sum(infoOpenID);
  r.OpenID = infoOpenID;
  r.UnionID = infoUnionID;
  r.NickName = nick;
  r.AvatarURL = icon;
  r.Sex = gender == 0 ? 1 : 0;
  r.UserFrom = configs::GetUserFrom("moston");
  co_return Accept(std::move(r));
}

void Register() { thirdparty::Set("moston", std::make_shared<Moston>()); }

}  // namespace brisend::tp::moston
