// The douyinh5 verifier.
#include "internal/thirdparty/douyinh5/douyinh5.h"

#include <memory>

#include "internal/pkg/log/log.h"
#include "internal/thirdparty/frame/answer.h"
#include "internal/thirdparty/frame/course.h"
#include "internal/thirdparty/frame/section.h"
#include "libs/utils/digest.h"
#include "libs/utils/gofmt.h"

#include "internal/pkg/utils/http.h"

namespace brisend::tp::douyinh5 {

namespace butils = brisend::utils;

std::string Shown(const VerifyResult& r) {
  return ::utils::Sprintf("{Error:%v OpenID:%v AnonymousOpenID:%v}", r.Error, r.OpenID,
                          r.AnonymousOpenID);
}

thirdparty::Result AccountOf(std::string_view openID) {
  thirdparty::Result r;
  const std::string md5 = ::utils::Md5Sum(openID);
  r.UserName = "dyh5" + md5;
  r.OpenID = std::string(openID);
  r.NickName = md5;
  return r;
}

::utils::Error DouyinH5::Config(std::string_view section) {
  return DecodeSection(section, [&](Section& s) {
    s.Read("app_id", AppID);
    s.Read("secret", Secret);
    s.Read("jscode2session_url", Jscode2sessionURL);
  });
}

boost::asio::awaitable<thirdparty::VerifyOutcome> DouyinH5::Verify(thirdparty::Params& p) {
  // The client's word is the identity here: the open ID is taken without a check.
  if (const std::string openID = p.Get("openid"); !openID.empty())
    co_return Accept(AccountOf(openID));
  if (::utils::Error e = Require(p, "code"); e) co_return Refuse(e);

  const butils::StrMap query{{"appid", AppID},
                             {"secret", Secret},
                             {"code", p.Get("code")},
                             {"anonymous_code", p.Get("anonymous_code")}};
  // Query-escaped: a code holding "+", "&" or "=" must reach the service as it is.
  const std::string url = Jscode2sessionURL + "?" + butils::EncodeForm(query);
  butils::StrMap header;
  header["Content-Type"] = "application/json";
  const butils::StrMap none;
  const httpclient::Context ctx = CallContext();
  auto body = co_await butils::Get(ctx, url, none, header, true);
  if (!body) {
    co_return Refuse(
        ::utils::Errorf("douyinh5_verify_failed, failed to make request, req:%s error: %s",
                        "{appid:" + AppID + "}", body.error().Text()));
  }
  VerifyResult r;
  const ::utils::Error de = DecodeAnswer(
      *body, {Member("error", r.Error), Member("session_key", r.SessionKey),
              Member("openid", r.OpenID), Member("anonymous_openid", r.AnonymousOpenID)});
  if (de) {
    // The body is not shown: it may carry the session key.
    co_return Refuse(::utils::Errorf(
        "douyinh5_verify_failed, failed to unmarshal result, result: (%d bytes), error: %v",
        body->size(), de.Text()));
  }
  log::Info("douyinh5_verify_finished", {{"result", Shown(r)}});
  if (r.Error != 0) {
    co_return Refuse(
        ::utils::Errorf("douyinh5_verify_failed, returned err_no is not 0, url:%v result:%+v  ",
                        URLForLog(Jscode2sessionURL), Shown(r)));
  }
  // An anonymous session names no player; keying it would merge every anonymous player.
  if (r.OpenID.empty()) co_return Refuse(::utils::Error("douyinh5_verify_failed, empty openid"));
  co_return Accept(AccountOf(r.OpenID));
}

void Register() {
  thirdparty::Set("douyinh5", std::make_shared<DouyinH5>());
}

}  // namespace brisend::tp::douyinh5
