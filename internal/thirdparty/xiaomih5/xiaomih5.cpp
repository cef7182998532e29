// The mih5 verifier.
#include "internal/thirdparty/xiaomih5/xiaomih5.h"

#include <boost/asio/this_coro.hpp>
#include <memory>

#include "internal/pkg/chansign/chansign.h"
#include "internal/thirdparty/frame/course.h"
#include "internal/thirdparty/frame/section.h"
#include "libs/utils/gofmt.h"

#include "internal/pkg/utils/http.h"

namespace brisend::tp::xiaomih5 {

namespace butils = brisend::utils;

::utils::Error XiaomiH5::Config(std::string_view section) {
  return DecodeSection(section, [&](Section& s) {
    s.Read("api_url", APIURL);
    s.Map<uint32_t, EntityApp>("apps", Apps, xiaomi::ReadApp);
  });
}

boost::asio::awaitable<thirdparty::VerifyOutcome> XiaomiH5::Verify(thirdparty::Params& p) {
  if (::utils::Error e = Require(p, "session", "uid"); e) co_return Refuse(e);
  const uint32_t appID = p.Node().AppID;
  const EntityApp* app = FindApp(Apps, appID);
  if (!app) co_return Refuse(NoAppError("mih5", appID));

  const std::string session = p.Get("session");
  const std::string uid = p.Get("uid");
  const xiaomi::StrMap params = xiaomi::SessionParams(*app, session, uid);
  butils::StrMap header;
  header["Content-Type"] = "application/x-www-form-urlencoded";
  const httpclient::Context ctx = CallContext();
  auto body = co_await butils::PostMap(ctx, APIURL, params, header, true);
  if (!body) {
    co_return Refuse(::utils::Errorf("post failed, url: %s, params: %v, error: %v",
                                     URLForLog(APIURL), chansign::Masked(params),
                                     body.error().Text()));
  }
  auto answer = xiaomi::ParseAnswer(*body);
  if (!answer) co_return Refuse(answer.error());
  if (answer->ErrCode != MiVerifyCodeOK) co_return xiaomi::CodeRefused(*answer, "mih5", false);

  thirdparty::Result r = xiaomi::SuccessResult(p, UserFromOf("xiaomi"));
  const auto ex = co_await boost::asio::this_coro::executor;
  r.AfterLogin = AfterLoginHash(ex, xiaomi::SessionHashFields(session, uid, true));
  co_return Accept(std::move(r));
}

void Register() {
  thirdparty::Set("mih5", std::make_shared<XiaomiH5>());
}

}  // namespace brisend::tp::xiaomih5
