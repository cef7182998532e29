// The meizu verifier.
#include "internal/thirdparty/meizu/meizu.h"

#include <memory>

#include "internal/thirdparty/frame/answer.h"
#include "internal/thirdparty/frame/course.h"
#include "internal/thirdparty/frame/section.h"
#include "libs/utils/gofmt.h"

#include "internal/pkg/utils/http.h"

namespace brisend::tp::meizu {

namespace butils = brisend::utils;

::utils::Error Meizu::Config(std::string_view section) {
  return DecodeSection(section, [&](Section& s) {
    s.Read("check_session_url", CheckSessionURL);
    s.Map<uint32_t, EntityApp>("apps", Apps, [](Section& a, EntityApp& app) {
      a.Read("id", app.ID);
      a.Read("key", app.Key);
      a.Read("secret", app.Secret);
    });
  });
}

boost::asio::awaitable<thirdparty::VerifyOutcome> Meizu::Verify(thirdparty::Params& p) {
  if (::utils::Error e = Require(p, "uid", "session", "name"); e) co_return Refuse(e);
  const uint32_t appID = p.Node().AppID;
  const EntityApp* app = FindApp(Apps, appID);
  // An entry left empty in the section counts as absent.
  if (!app || (app->ID.empty() && app->Key.empty() && app->Secret.empty())) {
    co_return Refuse(::utils::Errorf("get appinfo failed, appid: %v", appID));
  }
  const std::string uid = p.Get("uid");
  const StrMap fields =
      CheckSessionParams(app->ID, app->Secret, p.Get("session"), uid, NowUnixSeconds());
  butils::StrMap header;
  header["Content-Type"] = "application/x-www-form-urlencoded; charset=UTF-8";
  const httpclient::Context ctx = CallContext();
  auto body = co_await butils::PostMap(ctx, CheckSessionURL, fields, header, true);
  if (!body) co_return Refuse(StepError("post faileld", CheckSessionURL, body.error()));

  int64_t code = 0;
  std::string message;
  if (::utils::Error e = DecodeAnswer(*body, {Member("code", code), Member("message", message)});
      e) {
    co_return Refuse(::utils::Errorf("unmarshal error: %s", e.Text()));
  }
  if (code != 200) co_return RefuseWithMsg(CodeRefusal(code), ::utils::Error(message));

  thirdparty::Result r;
  r.UserName = "meizu" + uid;
  r.OpenID = uid;
  r.Sex = 1;
  co_return Accept(std::move(r));
}

void Register() {
  thirdparty::Set("meizu", std::make_shared<Meizu>());
}

}  // namespace brisend::tp::meizu
