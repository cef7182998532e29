#include "internal/thirdparty/samsang/samsang.h"

#include <openssl/evp.h>

#include <memory>

#include "internal/thirdparty/frame/answer.h"
#include "internal/thirdparty/frame/course.h"
#include "internal/thirdparty/frame/section.h"
#include "internal/thirdparty/frame/url.h"
#include "libs/utils/gofmt.h"
#include "libs/utils/rsa/rsa.h"

// After the frame headers: they name ::utils, which brisend::utils would hide.
#include "internal/pkg/chansign/chansign.h"
#include "libs/utils/digest.h"
#include "internal/pkg/utils/http.h"

namespace brisend::tp::samsang {

::utils::Result<std::string> samsangSign(std::string_view token, const EntityAppSamsung& app) {
  auto cipher =
      ::utils::rsa::NewDefault(chansign::PEMBlock("PRIVATE KEY", app.PriKey), chansign::PEMBlock("PUBLIC KEY", app.PubKey),
                               {static_cast<int>(::utils::rsa::constant::Type::PKCS1)});
  if (!cipher) return cipher.error();
  std::string text = "appid=" + app.AppID + "&token=";
  text.append(token);
  auto sig = (*cipher)->Sign(std::span(reinterpret_cast<const uint8_t*>(text.data()), text.size()),
                             ::utils::rsa::Hash::MD5);
  if (!sig) return sig.error();
  // The reader ignores the PEM labels and takes the private body as PKCS#1.
  return ::utils::Base64Encode(std::string_view(reinterpret_cast<const char*>(sig->data()), sig->size()));
}

::utils::Error Samsang::Config(std::string_view section) {
  ::utils::Error err = DecodeSection(section, [&](Section& s) {
    s.Read("token_info_url", TokenInfoURL);
    s.Map<uint32_t, EntityAppSamsung>("apps", Apps, [](Section& a, EntityAppSamsung& e) {
      e.Present = true;
      a.Read("app_id", e.AppID);
      a.Read("pri_key", e.PriKey);
      a.Read("pub_key", e.PubKey);
    });
  });
  // An entry written with no value in the YAML counts as absent.
  std::erase_if(Apps, [](const auto& kv) { return !kv.second.Present; });
  return err;
}

boost::asio::awaitable<thirdparty::VerifyOutcome> Samsang::Verify(thirdparty::Params& p) {
  if (p.Get("is_newsx") != "1") {
    // The older protocol: the payment service's ids are the identity, as presented.
    if (::utils::Error e = Require(p, "iapppayUserid", "samGlobalID", "tokenMsg"))
      co_return Refuse(e);
    thirdparty::Result r;
    r.UserName = "samsung" + p.Get("iapppayUserid");
    r.OpenID = p.Get("iapppayUserid");
    r.NickName = p.Get("samGlobalID");
    co_return Accept(std::move(r));
  }

  const std::string token = p.Get("token");
  if (token.empty()) co_return Refuse(MissingParam("token"));
  const uint32_t appID = p.Node().AppID;
  const EntityAppSamsung* app = FindApp(Apps, appID);
  if (!app) co_return Refuse(NoAppError("samsang", appID));
  auto sign = samsangSign(token, *app);
  if (!sign) co_return Refuse(sign.error());

  const std::string url = FillURL(TokenInfoURL, appID, token, *sign);
  brisend::utils::StrMap params, headers;
  auto body =
      co_await brisend::utils::Get(CallContext(), url, std::move(params), std::move(headers), true);
  // The filled URL carries the token and its signature: the error names the template.
  if (!body) co_return Refuse(StepError("get failed", TokenInfoURL, body.error()));

  // Every member of the answer keeps its type, also those not relied on.
  std::string code, msg, data, answerSign;
  ::utils::Error e = DecodeAnswer(*body, {Member("code", code), Member("msg", msg),
                                          Member("data", data), Member("sign", answerSign)});
  if (e)
    co_return Refuse(
        ::utils::Errorf("unmarshal SamSungVerifyLoginStateResult error: %s", e.Text()));
  if (code != "0") co_return RefuseWithMsg(CodeRefusal(code), ::utils::Error(msg));

  int64_t uid = 0, rnastatus = 0;
  bool hasUID = false;
  std::string nickname, loginname;
  e = DecodeAnswer(data, {Member("uid", uid, &hasUID), Member("loginname", loginname),
                          Member("nickname", nickname), Member("rnastatus", rnastatus)});
  if (e)
    co_return Refuse(
        ::utils::Errorf("unmarshal SamSungVerifyLoginStateResultData error: %s", e.Text()));
  // An answer without a uid names nobody; it must not become one shared account.
  if (!hasUID)
    co_return Refuse(::utils::Error("unmarshal SamSungVerifyLoginStateResultData error: no uid"));

  thirdparty::Result r;
  r.OpenID = std::to_string(uid);
  r.UserName = "samsung" + r.OpenID;
  r.NickName = nickname;
  r.Sex = 1;
  co_return Accept(std::move(r));
}

void Register() {
  thirdparty::Set("samsang", std::make_shared<Samsang>());
}

}  // namespace brisend::tp::samsang
