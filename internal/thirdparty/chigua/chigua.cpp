// The chigua verifier.
#include "internal/thirdparty/chigua/chigua.h"

#include <memory>

#include "internal/thirdparty/frame/answer.h"
#include "internal/thirdparty/frame/course.h"
#include "internal/thirdparty/frame/section.h"
#include "libs/utils/gofmt.h"

#include "internal/pkg/utils/http.h"

namespace brisend::tp::chigua {

namespace butils = brisend::utils;

::utils::Error ChiGua::Config(std::string_view section) {
  return DecodeSection(section, [&](Section& s) {
    s.Read("app_id", AppID);
    s.Read("app_key", AppKey);
    s.Read("verify_url", VerifyURL);
  });
}

boost::asio::awaitable<thirdparty::VerifyOutcome> ChiGua::Verify(thirdparty::Params& p) {
  const std::string uid = p.Get("uid");
  const chansign::SignParams fields =
      VerifyParams(AppID, AppKey, uid, p.Get("token"), NowUnixMillis());
  if (VerifyURL.rfind("http://", 0) != 0 && VerifyURL.rfind("https://", 0) != 0) {
    co_return Refuse(
        ::utils::Errorf("create http request: unsupported url %q", URLForLog(VerifyURL)));
  }
  httpclient::Request req;
  req.method = "POST";
  req.url = VerifyURL;
  req.headers.emplace_back("Content-Type", "application/x-www-form-urlencoded");
  req.body = butils::EncodeForm(fields);
  req.has_body = true;
  req.ctx = CallContext();
  auto res = co_await butils::HTTPRequest(std::move(req));
  if (!res) co_return Refuse(res.error().Wrap("make http request"));
  if (res->status_code != 200) co_return Refuse(::utils::Errorf("http: %s", res->status));

  ChiGuaVerifyResponse a;
  if (::utils::Error e = DecodeAnswer(
          res->body, {Member("resultCode", a.ResultCode), Member("message", a.Message)});
      e) {
    co_return Refuse(e.Wrap("parse response body"));
  }
  if (a.ResultCode != "200") co_return Refuse(::utils::Errorf("%s: %s", a.ResultCode, a.Message));
  // The account is the uid the client sent; an empty one names nobody.
  if (uid.empty()) co_return Refuse(::utils::Error("chigua verify failed: empty uid"));

  thirdparty::Result r;
  r.UserName = uid;
  r.OpenID = uid;
  r.NickName = p.Get("nick_name");
  r.AvatarURL = p.Get("avatar");
  r.Sex = 0;
  co_return Accept(std::move(r));
}

void Register() {
  thirdparty::Set("chigua", std::make_shared<ChiGua>());
}

}  // namespace brisend::tp::chigua
