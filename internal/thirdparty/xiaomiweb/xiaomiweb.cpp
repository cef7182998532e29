// The miweb verifier.
#include "internal/thirdparty/xiaomiweb/xiaomiweb.h"

#include <boost/asio/this_coro.hpp>
#include <memory>

#include "internal/pkg/chansign/chansign.h"
#include "internal/thirdparty/frame/course.h"
#include "internal/thirdparty/frame/section.h"
#include "libs/utils/gofmt.h"

#include "internal/pkg/utils/http.h"

namespace brisend::tp::xiaomiweb {

namespace butils = brisend::utils;

::utils::Error Xiaomiweb::Config(std::string_view section) {
  return DecodeSection(section, [&](Section& s) {
    s.Read("api_url", APIURL);
    s.Map<uint32_t, EntityXiaomiwebApp>("apps", Apps, [](Section& a, EntityXiaomiwebApp& app) {
      a.Read("game_id", app.GameID);
      a.Read("secret_key", app.SecretKey);
      a.Read("app_id", app.AppID);
    });
  });
}

boost::asio::awaitable<thirdparty::VerifyOutcome> Xiaomiweb::Verify(thirdparty::Params& p) {
  if (::utils::Error e = Require(p, "token"); e) co_return Refuse(e);
  const uint32_t appID = p.Node().AppID;
  const EntityXiaomiwebApp* app = FindApp(Apps, appID);
  if (!app) co_return Refuse(NoAppError("miweb", appID));

  const StrMap params = LoginParams(*app, p.Get("token"), NowUnixSeconds());
  butils::StrMap header;
  header["Content-Type"] = "application/x-www-form-urlencoded";
  const httpclient::Context ctx = CallContext();
  auto body = co_await butils::PostMap(ctx, APIURL, params, header, true);
  if (!body) {
    co_return Refuse(::utils::Errorf("post failed, url: %s, params: %v, error: %v",
                                     URLForLog(APIURL), chansign::Masked(params),
                                     body.error().Text()));
  }
  auto answer = ParseAnswer(*body);
  if (!answer) co_return Refuse(answer.error());
  if (answer->Code != 200) {
    ::utils::Error err =
        ::utils::Errorf("miweb verify failed, code: %v, msg: %v", answer->Code, answer->Msg);
    if (answer->Code == 1520) co_return RefuseWithMsg(ReauthorizeRefusal(), std::move(err));
    co_return RefuseWithMsg(CodeRefusal(answer->Code), std::move(err));
  }
  auto r = SuccessResult(*answer, UserFromOf("xiaomi"));
  if (!r) co_return Refuse(r.error());
  std::vector<std::pair<std::string, std::string>> fields{{"mi_session", p.Get("session")},
                                                          {"mi_uid", p.Get("uid")}};
  const auto ex = co_await boost::asio::this_coro::executor;
  r->AfterLogin = AfterLoginHash(ex, std::move(fields));
  co_return Accept(std::move(*r));
}

void Register() {
  thirdparty::Set("miweb", std::make_shared<Xiaomiweb>());
}

}  // namespace brisend::tp::xiaomiweb
