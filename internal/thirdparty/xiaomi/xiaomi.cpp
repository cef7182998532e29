// The xiaomi and gold verifiers.
#include "internal/thirdparty/xiaomi/xiaomi.h"

#include <boost/asio/this_coro.hpp>
#include <memory>

#include "internal/pkg/chansign/chansign.h"
#include "internal/thirdparty/frame/course.h"
#include "internal/thirdparty/frame/section.h"
#include "libs/utils/gofmt.h"

#include "internal/pkg/utils/http.h"

namespace brisend::tp::xiaomi {

namespace butils = brisend::utils;

::utils::Error Xiaomi::Config(std::string_view section) {
  return DecodeSection(section, [&](Section& s) {
    s.Read("verify_session_url", VerifySessionURL);
    s.Map<uint32_t, EntityApp>("apps", Apps, ReadApp);
  });
}

boost::asio::awaitable<thirdparty::VerifyOutcome> Xiaomi::Verify(thirdparty::Params& p) {
  if (::utils::Error e = Require(p, "session", "uid"); e) co_return Refuse(e);
  const uint32_t appID = p.Node().AppID;
  const EntityApp* app = FindApp(Apps, appID);
  if (!app) co_return Refuse(NoAppError("xiaome", appID));

  const std::string session = p.Get("session");
  const std::string uid = p.Get("uid");
  const StrMap params = SessionParams(*app, session, uid);
  // The values go query-escaped: a raw "+" or "&" in a session would change what Xiaomi reads.
  const std::string url = VerifySessionURL + "?" + butils::EncodeForm(params);
  const butils::StrMap none;
  const httpclient::Context ctx = CallContext();
  auto body = co_await butils::Get(ctx, url, none, none, true);
  if (!body) {
    co_return Refuse(::utils::Errorf("get failed, url: %v, params: %v, error: %v",
                                     URLForLog(VerifySessionURL), chansign::Masked(params),
                                     body.error().Text()));
  }
  auto answer = ParseAnswer(*body);
  if (!answer) co_return Refuse(answer.error());
  if (answer->ErrCode != MiVerifyCodeOK) co_return CodeRefused(*answer, "xiaomi", true);

  thirdparty::Result r = SuccessResult(p, 0);
  const auto ex = co_await boost::asio::this_coro::executor;
  r.AfterLogin = AfterLoginHash(ex, SessionHashFields(session, uid, false));
  co_return Accept(std::move(r));
}

void Register() {
  thirdparty::Set("xiaomi", std::make_shared<Xiaomi>());
  thirdparty::Set("gold", std::make_shared<Xiaomi>());
}

}  // namespace brisend::tp::xiaomi
