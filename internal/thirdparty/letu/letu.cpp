#include "internal/thirdparty/letu/letu.h"

#include <memory>

#include "internal/thirdparty/frame/course.h"
#include "internal/thirdparty/frame/section.h"
#include "internal/thirdparty/frame/url.h"
#include "internal/thirdparty/kayou/kayou.h"
#include "internal/pkg/utils/http.h"
#include "libs/utils/gofmt.h"

namespace brisend::tp::letu {

::utils::Error Letu::Config(std::string_view section) {
  return DecodeSection(section, [&](Section& s) { s.Read("userinfo_url", UserInfoURL); });
}

boost::asio::awaitable<thirdparty::VerifyOutcome> Letu::Verify(thirdparty::Params& p) {
  const std::string token = p.Get("token");
  if (token.empty()) co_return Refuse(::utils::Error("param(token) is required"));
  const std::string openid = p.Get("openid");
  if (openid.empty()) co_return Refuse(::utils::Error("params(openid) is required"));

  // The client's values are escaped: a raw "&" would otherwise add a parameter.
  std::string url = FillURL("%s?com=1001&task=1&appid=200002&tnow=%d&openid=%s&token=%s", Verbatim(UserInfoURL),
                            NowUnixSeconds(), openid, token);
  brisend::utils::StrMap none;
  brisend::utils::StrMap headers;
  auto body = co_await brisend::utils::Get(CallContext(), url, std::move(none), std::move(headers), true);
  if (!body) co_return Refuse(::utils::Errorf("get failed, url: %s, error: %s", URLForLog(url), body.error().Text()));
  auto a = kayou::ReadAnswer(*body);
  if (!a) co_return Refuse(::utils::Errorf("unmarshal error: %s", a.error().Text()));
  if (a->Status != 0) {
    co_return RefuseWithMsg(CodeRefusal(a->Status),
                            ::utils::Errorf("verify letu failed, code: %v, msg: %v", a->Status, a->Msg));
  }
  thirdparty::Result r;
  r.UserName = "letu-" + openid;
  r.NickName = a->Nick;
  r.AvatarURL = a->Head;
  r.Sex = a->Sex;
  co_return Accept(std::move(r));
}

void Register() { thirdparty::Set("letu", std::make_shared<Letu>()); }

}  // namespace brisend::tp::letu
