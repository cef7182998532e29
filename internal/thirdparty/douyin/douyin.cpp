// The douyin verifier.
#include "internal/thirdparty/douyin/douyin.h"

#include <memory>

#include "internal/pkg/log/log.h"
#include "internal/thirdparty/frame/answer.h"
#include "internal/thirdparty/frame/course.h"
#include "internal/thirdparty/frame/section.h"
#include "libs/utils/gofmt.h"

#include "internal/pkg/utils/http.h"

namespace brisend::tp::douyin {

namespace butils = brisend::utils;

::utils::Error Douyin::Config(std::string_view section) {
  return DecodeSection(section, [&](Section& s) {
    s.Read("verify_user_url", VerifyUserURL);
    s.Map<uint32_t, EntityApp>("apps", Apps, [](Section& a, EntityApp& app) {
      a.Read("id", app.ID);
      a.Read("secret", app.Secret);
    });
  });
}

::utils::Result<VerifyUserResult> ParseAnswer(std::string_view body) {
  VerifyUserResult r;
  const ::utils::Error e = DecodeAnswer(
      body, {Member("code", r.Code), Member("message", r.Message), Member("log_id", r.LogID),
             Object("data",
                    {Member("sdk_open_id", r.Data.SdkOpenID), Member("nickname", r.Data.NickName),
                     Member("avatar_url", r.Data.AvatarURL), Member("age_type", r.Data.AgeType)})});
  if (e) return e;
  return r;
}

boost::asio::awaitable<thirdparty::VerifyOutcome> Douyin::Verify(thirdparty::Params& p) {
  if (::utils::Error e = Require(p, "access_token"); e) co_return Refuse(e);
  const uint32_t appID = p.Node().AppID;
  const EntityApp* app = FindApp(Apps, appID);
  if (!app) co_return Refuse(::utils::Errorf("get douyin appinfo failed, appId: %d", appID));

  const chansign::SignParams fields = VerifyParams(*app, p.Get("access_token"), NowUnixSeconds());
  butils::StrMap header;
  header["Content-Type"] = "application/x-www-form-urlencoded";
  const httpclient::Context ctx = CallContext();
  auto body = co_await butils::PostMap(ctx, VerifyUserURL, fields, header, true);
  if (!body) {
    // The access token and the signature stay out of the text.
    const std::string shown = "app_id=" + fields.at("app_id") + "&ts=" + fields.at("ts");
    co_return Refuse(::utils::Errorf("douyin verify failed, url: %s, params: %s, err: %s",
                                     URLForLog(VerifyUserURL), shown, body.error().Text()));
  }
  log::SDebugf("douyin verify result: %s", *body);
  auto answer = ParseAnswer(*body);
  if (!answer) co_return Refuse(answer.error());
  if (answer->Code != 0) {
    co_return RefuseWithMsg(CodeRefusal(answer->Code),
                            ::utils::Errorf("douyin verify failed, code: %d, message: %s",
                                            answer->Code, answer->Message));
  }
  // An empty identity would put every such player into the account of md5("").
  if (answer->Data.SdkOpenID.empty())
    co_return Refuse(::utils::Error("douyin verify failed: empty sdk_open_id"));
  co_return Accept(SuccessResult(*answer));
}

void Register() {
  thirdparty::Set("douyin", std::make_shared<Douyin>());
}

}  // namespace brisend::tp::douyin
