#include "internal/thirdparty/wechath5/wechath5.h"

#include <memory>

#include "configs/configs.h"
#include "internal/thirdparty/frame/answer.h"
#include "internal/thirdparty/frame/course.h"
#include "internal/thirdparty/frame/section.h"
#include "internal/thirdparty/frame/url.h"
#include "internal/pkg/utils/http.h"
#include "libs/utils/gofmt.h"

namespace brisend::tp::wechath5 {

::utils::Error WechatH5::Config(std::string_view section) {
  return DecodeSection(section, [&](Section& s) { s.Read("userinfo_url", UserInfoURL); });
}

boost::asio::awaitable<thirdparty::VerifyOutcome> WechatH5::Verify(thirdparty::Params& p) {
  const std::string token = p.Get("accessToken");
  if (token.empty()) co_return Refuse(::utils::Error("param(accessToken) is required"));

  // The token is escaped: a raw "&" or "#" in it could otherwise add to the query.
  std::string url = UserInfoURL + "?token=" + QueryEscape(token);
  brisend::utils::StrMap form;
  brisend::utils::StrMap headers;
  auto body = co_await brisend::utils::PostMap(CallContext(), url, std::move(form), std::move(headers), true);
  if (!body) co_return Refuse(::utils::Errorf("post failed, url: %s, error: %v", URLForLog(url), body.error().Text()));

  int64_t code = 0;
  std::string msg, username, nickname, openid, avatar;
  int64_t sex = 0;
  ::utils::Error de = DecodeAnswer(
      *body, {Member("code", code), Member("msg", msg),
              Object("data", {Member("username", username), Member("nickname", nickname),
                              Member("openid", openid), Member("avatar", avatar), Member("sex", sex)})});
  if (de) co_return Refuse(::utils::Errorf("unmarshal error: %s", de.Text()));
  if (code != 0 || openid.empty())
    co_return RefuseWithMsg(CodeRefusal(code), ::utils::Errorf("openID:%v, code:%v", openid, code));

  thirdparty::Result r;
  r.UserName = username;
  r.OpenID = openid;
  r.Sex = sex;
  r.AvatarURL = avatar;
  r.NickName = nickname.empty() ? Md5Upper(std::to_string(NowUnixSeconds())).substr(0, 12) : nickname;
  r.UserFrom = configs::GetUserFrom("wechat");
  co_return Accept(std::move(r));
}

void Register() { thirdparty::Set("wechath5", std::make_shared<WechatH5>()); }

}  // namespace brisend::tp::wechath5
