// The vivo verifier.
#include "internal/thirdparty/vivo/vivo.h"

#include <memory>

#include "internal/thirdparty/frame/answer.h"
#include "internal/thirdparty/frame/course.h"
#include "internal/thirdparty/frame/section.h"
#include "internal/thirdparty/frame/url.h"
#include "libs/utils/gofmt.h"

#include "internal/pkg/utils/http.h"

namespace brisend::tp::vivo {

namespace butils = brisend::utils;

namespace {

thirdparty::Result AccountOf(std::string_view openID) {
  thirdparty::Result r;
  r.UserName = "vivo" + std::string(openID);
  r.OpenID = std::string(openID);
  r.Sex = 1;
  return r;
}

}  // namespace

::utils::Error Vivo::Config(std::string_view section) {
  return DecodeSection(section, [&](Section& s) { s.Read("verify_login_url", VerifyLoginURL); });
}

boost::asio::awaitable<thirdparty::VerifyOutcome> Vivo::Verify(thirdparty::Params& p) {
  // The client's word is the identity here: the open ID is taken without a call.
  if (const std::string openID = p.Get("openid"); !openID.empty())
    co_return Accept(AccountOf(openID));
  if (::utils::Error e = Require(p, "authtoken", "username"); e) co_return Refuse(e);

  // The token is query-escaped: a raw "+" or "&" in it would change what vivo reads.
  const std::string url = VerifyLoginURL + "?opentoken=" + QueryEscape(p.Get("authtoken"));
  butils::StrMap header;
  header["Content-Type"] = "application/x-www-form-urlencoded";
  const std::string empty;
  const httpclient::Context ctx = CallContext();
  auto body = co_await butils::Post(ctx, url, empty, header, true);
  if (!body) {
    co_return Refuse(::utils::Errorf("post failed, url: %s, error: %v", URLForLog(VerifyLoginURL),
                                     body.error().Text()));
  }
  int64_t retcode = 0;
  bool success = false;
  std::string openID;
  const ::utils::Error de =
      DecodeAnswer(*body, {Member("retcode", retcode),
                           Object("data", {Member("success", success), Member("openid", openID)})});
  if (de) co_return Refuse(::utils::Errorf("unmarshal error: %s", de.Text()));
  if (retcode != 0) {
    co_return RefuseWithMsg(
        CodeRefusal(retcode),
        ::utils::Errorf("vivo verify code: %v, msg: {%v %v}", retcode, success, openID));
  }
  if (openID.empty()) co_return Refuse(::utils::Error("vivo verify error: openid is empty"));
  co_return Accept(AccountOf(openID));
}

void Register() {
  thirdparty::Set("vivo", std::make_shared<Vivo>());
}

}  // namespace brisend::tp::vivo
