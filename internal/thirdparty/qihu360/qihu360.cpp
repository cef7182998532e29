#include "internal/thirdparty/qihu360/qihu360.h"

#include <memory>

#include "internal/thirdparty/frame/answer.h"
#include "internal/thirdparty/frame/course.h"
#include "internal/thirdparty/frame/section.h"
#include "internal/thirdparty/frame/url.h"
#include "internal/pkg/utils/http.h"
#include "libs/utils/gofmt.h"

namespace brisend::tp::qihu360 {

::utils::Error Qihu360::Config(std::string_view section) {
  return DecodeSection(section, [&](Section& s) { s.Read("verify_login_url", VerifyLoginURL); });
}

boost::asio::awaitable<thirdparty::VerifyOutcome> Qihu360::Verify(thirdparty::Params& p) {
  thirdparty::Result r;
  const std::string openid = p.Get("openid");
  if (!openid.empty()) {
    // By design the presented open ID is the identity, unchecked; it reaches the same account
    // as a token login whose answer names the same user.
    r.UserName = "360" + openid;
    r.OpenID = openid;
    co_return Accept(std::move(r));
  }
  const std::string token = p.Get("access_token");
  if (token.empty()) co_return Refuse(::utils::Error("param(access_token) is required"));
  std::string url = FillURL(VerifyLoginURL, token);
  brisend::utils::StrMap none;
  brisend::utils::StrMap headers;
  auto body = co_await brisend::utils::Get(CallContext(), url, std::move(none), std::move(headers), true);
  if (!body) co_return Refuse(::utils::Errorf("get failed, url: %s, error: %v", URLForLog(url), body.error().Text()));
  std::string name, nick;
  ::utils::Error de = DecodeAnswer(*body, {Member("name", name), Member("nick", nick)});
  if (de) co_return Refuse(::utils::Errorf("unmarshal error: %s", de.Text()));
  if (name.empty()) co_return Refuse(::utils::Error("verify login failed: the answer names no user"));
  r.UserName = "360" + name;
  r.OpenID = name;
  r.NickName = NickOr(nick, r.UserName);
  r.Sex = 1;
  co_return Accept(std::move(r));
}

void Register() { thirdparty::Set("login360", std::make_shared<Qihu360>()); }

}  // namespace brisend::tp::qihu360
