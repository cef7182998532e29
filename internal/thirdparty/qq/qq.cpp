#include "internal/thirdparty/qq/qq.h"

#include <boost/asio/this_coro.hpp>
#include <memory>

#include "configs/configs.h"
#include "internal/pkg/log/log.h"
#include "internal/thirdparty/frame/answer.h"
#include "internal/thirdparty/frame/course.h"
#include "internal/thirdparty/frame/section.h"
#include "internal/thirdparty/frame/url.h"
#include "internal/pkg/utils/http.h"
#include "internal/thirdparty/wechat/userdata.h"
#include "libs/utils/digest.h"
#include "libs/utils/gofmt.h"
#include "libs/utils/strings.h"

namespace brisend::tp::qq {

namespace {

struct User {
  std::string OpenID, Nickname, City, Province, Country, AvatarURL, UnionID, SessionKey;
  int64_t Gender = 0;
};

boost::asio::awaitable<::utils::Result<User>> CodeLogin(const Qq& q, const thirdparty::Params& p) {
  const EntityQQ* app = FindApp(q.Apps, p.Node().AppID);
  if (!app) co_return NoAppError("qq", p.Node().AppID);

  std::string url = FillURL(q.Code2SessionURL, p.Get("appid"), app->Secret, p.Get("code"));
  brisend::utils::StrMap query;
  brisend::utils::StrMap headers;
  auto body = co_await brisend::utils::Get(CallContext(), url, std::move(query), std::move(headers), true);
  if (!body) co_return ::utils::Errorf("get failed, url: %s, error: %v", URLForLog(url), body.error().Text());
  int64_t errcode = 0;
  std::string errmsg, openid, sessionKey, unionid;
  ::utils::Error de = DecodeAnswer(*body, {Member("errcode", errcode), Member("errmsg", errmsg),
                                           Member("openid", openid), Member("session_key", sessionKey),
                                           Member("unionid", unionid)});
  if (de) co_return ::utils::Errorf("unmarshal error: %s", de.Text());
  if (errcode != 0) co_return ::utils::Errorf("get userinfo failed, code: %v, msg: %v", errcode, errmsg);

  User u;
  const std::string data = p.Get("encryptedData");
  const std::string iv = p.Get("iv");
  if (!data.empty() && !iv.empty()) {
    auto plain = wechat::OpenUserData(wechat::RestorePlus(data), sessionKey, wechat::RestorePlus(iv));
    if (!plain) {
      log::Error(::utils::Sprintf("QQ AESDecode error: %s", plain.error().Text()));
      u.OpenID = openid;
      u.UnionID = unionid;
      co_return u;
    }
    auto parsed = Answer::Parse(wechat::FirstJSONObject(*plain));
    if (!parsed) co_return parsed.error();
    auto o = parsed->Text("openId");
    if (!o) co_return o.error();
    u.OpenID = std::move(*o);
    // The other fields are optional: a missing one is logged and left empty.
    auto text = [&](std::string_view name, std::string_view what, std::string& out) {
      auto v = parsed->Text(name);
      if (v) {
        out = std::move(*v);
      } else {
        log::Error(::utils::Sprintf("get %s error: %s", what, v.error().Text()));
      }
    };
    text("unionId", "unionId", u.UnionID);
    text("nickName", "nickName", u.Nickname);
    text("province", "province", u.Province);
    text("city", "city", u.City);
    text("avatarUrl", "avatarUrl", u.AvatarURL);
    auto g = parsed->Int("gender");
    if (g) {
      u.Gender = *g;
    } else {
      log::Error(::utils::Sprintf("get gender failed, error: %s", g.error().Text()));
    }
    co_return u;
  }
  const int64_t sex = ::utils::AtoiOr(p.Get("sex"), 0);
  u.Gender = sex == 2 ? 0 : 1;
  u.AvatarURL = p.Get("avatarUrl");
  u.Nickname = p.Get("nickname");
  u.OpenID = std::move(openid);
  u.UnionID = std::move(unionid);
  u.SessionKey = std::move(sessionKey);
  co_return u;
}

}  // namespace

::utils::Error Qq::Config(std::string_view section) {
  return DecodeSection(section, [&](Section& s) {
    s.Read("code2session_url", Code2SessionURL);
    s.Map<uint32_t, EntityQQ>("apps", Apps, [](Section& a, EntityQQ& e) {
      a.Read("id", e.ID);
      a.Read("secret", e.Secret);
    });
  });
}

boost::asio::awaitable<thirdparty::VerifyOutcome> Qq::Verify(thirdparty::Params& p) {
  const std::string code = p.Get("code");
  const std::string openid = p.Get("openid");
  if (code.empty() && openid.empty()) co_return Refuse(::utils::Error("param(code) or param(openid) is required"));

  thirdparty::Result r;
  if (!openid.empty()) {
    // A bare open ID is taken as the client sends it.
    r.OpenID = openid;
    r.UserName = "qq" + ::utils::Md5Sum(openid);
    r.UserFrom = configs::GetUserFrom("mobileqq");
    co_return Accept(std::move(r));
  }
  if (p.Get("appid").empty()) co_return Refuse(::utils::Error("param(appid) is required"));
  auto u = co_await CodeLogin(*this, p);
  if (!u) co_return Refuse(::utils::Errorf("get userinfo error: %s", u.error().Text()));
  std::string id = u->OpenID;
  if (p.Get("ios") == "1") id = "ios" + id;
  r.OpenID = id;
  r.UserName = "qq" + ::utils::Md5Sum(id);
  r.NickName = u->Nickname;
  r.UnionID = u->UnionID;
  r.Sex = u->Gender;
  r.AvatarURL = u->AvatarURL;
  r.UserFrom = configs::GetUserFrom("mobileqq");
  if (!u->SessionKey.empty()) {
    auto ex = co_await boost::asio::this_coro::executor;
    std::vector<std::pair<std::string, std::string>> fields;
    fields.emplace_back("min_session_key", u->SessionKey);
    fields.emplace_back("nickname", r.NickName);
    r.AfterLogin = AfterLoginHash(ex, std::move(fields), HashWrite::OneHMSet);
  }
  co_return Accept(std::move(r));
}

void Register() { thirdparty::Set("qq", std::make_shared<Qq>()); }

}  // namespace brisend::tp::qq
