#include "internal/thirdparty/oppomini/oppomini.h"

#include <memory>

#include "internal/pkg/log/log.h"
#include "internal/thirdparty/frame/answer.h"
#include "internal/thirdparty/frame/course.h"
#include "internal/thirdparty/frame/section.h"
#include "internal/thirdparty/frame/url.h"
#include "internal/pkg/utils/http.h"
#include "libs/logs/logs.h"
#include "libs/utils/gofmt.h"
#include "libs/utils/strings.h"

namespace brisend::tp::oppomini {

std::string Sign(const EntityApp& app, std::string_view timeStamp, std::string_view token) {
  std::string text = "appKey=" + app.Key + "&appSecret=" + app.Secret + "&pkgName=" + app.PkgName +
                     "&timeStamp=" + std::string(timeStamp) + "&token=" + std::string(token);
  return Md5Upper(text);
}

::utils::Error OppoMini::Config(std::string_view section) {
  return DecodeSection(section, [&](Section& s) {
    s.Read("userinfo_url", UserInfoURL);
    s.Map<uint32_t, EntityApp>("apps", Apps, [](Section& a, EntityApp& e) {
      a.Read("pkg_name", e.PkgName);
      a.Read("key", e.Key);
      a.Read("secret", e.Secret);
    });
  });
}

boost::asio::awaitable<thirdparty::VerifyOutcome> OppoMini::Verify(thirdparty::Params& p) {
  const std::string token = p.Get("token");
  if (token.empty()) co_return Refuse(::utils::Error("param(token) is required"));
  const EntityApp* app = FindApp(Apps, p.Node().AppID);
  if (!app) co_return Refuse(::utils::Errorf("get oppomini appinfo failed, appid: %v", p.Node().AppID));

  const std::string timeStamp = std::to_string(NowUnixMillis());
  const std::string sign = Sign(*app, timeStamp, token);
  // Values are escaped so that a client's token stays one query value.
  std::string url = UserInfoURL + (UserInfoURL.find('?') == std::string::npos ? "?" : "&") +
                    "pkgName=" + QueryEscape(app->PkgName) + "&sign=" + sign + "&timeStamp=" + timeStamp +
                    "&token=" + QueryEscape(token) + "&version=1.0.0";
  brisend::utils::StrMap none;
  brisend::utils::StrMap headers;
  headers["Content-Type"] = "application/json";
  auto resp = co_await brisend::utils::Get(CallContext(), url, std::move(none), std::move(headers), true);
  std::string body;
  if (!resp) {
    // The request's parameters are not printed: they carry the token and the sign.
    logs::Infof("get failed, url: %s %v", URLForLog(UserInfoURL), resp.error().Text());
  } else {
    body = std::move(*resp);
  }
  int64_t errCode = 0, age = 0;
  std::string errMsg, userID, userName, avatar, sex, location, constellation;
  bool hasInfo = false;
  ::utils::Error de = DecodeAnswer(
      body, {Member("ErrCode", errCode), Member("ErrMsg", errMsg),
             Object("UserInfo",
                    {Member("UserId", userID), Member("UserName", userName), Member("Avatar", avatar),
                     Member("Sex", sex), Member("Location", location), Member("Constellation", constellation),
                     Member("Age", age)},
                    &hasInfo)});
  if (de) co_return Refuse(::utils::Errorf("unmarshal failed, rsp: %v, error: %s", log::RedactJSON(body), de.Text()));
  if (errCode != 200) {
    co_return RefuseWithMsg(CodeRefusal(errCode), ::utils::Errorf("get userinfo error: %v", errMsg));
  }
  if (!hasInfo) co_return Refuse(::utils::Error("get userinfo error: no user info in the answer"));
  thirdparty::Result r;
  r.UserName = userName;
  r.OpenID = userID;
  r.NickName = userName;
  r.AvatarURL = avatar;
  r.Sex = ::utils::AtoiOr(sex, 0);
  co_return Accept(std::move(r));
}

void Register() { thirdparty::Set("oppomini", std::make_shared<OppoMini>()); }

}  // namespace brisend::tp::oppomini
