// The toutiao verifier.
#include "internal/thirdparty/toutiao/toutiao.h"

#include <memory>

#include "internal/thirdparty/frame/answer.h"
#include "internal/thirdparty/frame/course.h"
#include "internal/thirdparty/frame/section.h"
#include "libs/utils/gofmt.h"

#include "internal/pkg/utils/http.h"

namespace brisend::tp::toutiao {

namespace butils = brisend::utils;

::utils::Error Toutiao::Config(std::string_view section) {
  return DecodeSection(section, [&](Section& s) {
    s.Read("check_user_url", CheckUserURL);
    s.Map<uint32_t, EntityAppToutiao>("apps", Apps, [](Section& a, EntityAppToutiao& app) {
      a.Read("client_key", app.ClientKey);
      a.Read("client_secret", app.ClientSecret);
      a.Read("pay_key", app.PayKey);
    });
  });
}

boost::asio::awaitable<thirdparty::VerifyOutcome> Toutiao::Verify(thirdparty::Params& p) {
  if (::utils::Error e = Require(p, "uid", "token"); e) co_return Refuse(e);
  const uint32_t appID = p.Node().AppID;
  const EntityAppToutiao* app = FindApp(Apps, appID);
  // An entry left empty in the section counts as absent.
  if (!app || (app->ClientKey.empty() && app->ClientSecret.empty() && app->PayKey.empty())) {
    co_return Refuse(NoAppError("toutiao", appID));
  }
  const std::string uid = p.Get("uid");
  const butils::StrMap fields{
      {"client_key", app->ClientKey}, {"access_token", p.Get("token")}, {"uid", uid}};
  const butils::StrMap none;
  const httpclient::Context ctx = CallContext();
  auto body = co_await butils::PostMap(ctx, CheckUserURL, fields, none, true);
  if (!body) co_return Refuse(body.error().Wrap("post error"));

  std::string message;
  int64_t verifyResult = 0;
  int64_t errorCode = 0;
  std::string description;
  const ::utils::Error de = DecodeAnswer(
      *body, {Member("message", message), Object("data", {Member("verify_result", verifyResult),
                                                          Member("error_code", errorCode),
                                                          Member("description", description)})});
  if (de) co_return Refuse(::utils::Errorf("unmarshal error: %s", de.Text()));
  if (message == "error" || verifyResult != 1) {
    co_return Refuse(::utils::Errorf("toutiao verify error: %s", description));
  }
  thirdparty::Result r;
  r.UserName = "Tt" + uid;
  r.OpenID = uid;
  r.NickName = r.UserName;
  r.Sex = 1;
  co_return Accept(std::move(r));
}

void Register() {
  thirdparty::Set("toutiao", std::make_shared<Toutiao>());
}

}  // namespace brisend::tp::toutiao
