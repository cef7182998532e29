// The jl verifier.
#include "internal/thirdparty/jl/jl.h"

#include <chrono>
#include <memory>

#include "internal/pkg/chansign/chansign.h"
#include "internal/thirdparty/frame/answer.h"
#include "internal/thirdparty/frame/course.h"
#include "internal/thirdparty/frame/section.h"
#include "libs/utils/digest.h"
#include "libs/utils/gofmt.h"

#include "internal/pkg/utils/http.h"

namespace brisend::tp::jl {

namespace butils = brisend::utils;

::utils::Error Jl::Config(std::string_view section) {
  if (!Settings) Settings.emplace();
  return DecodeSection(section, [&](Section& s) {
    s.Read("third_id", Settings->ThirdID);
    s.Read("app_key", Settings->AppKey);
    s.Read("userinfo_url", Settings->UserinfoURL);
  });
}

boost::asio::awaitable<thirdparty::VerifyOutcome> Jl::Verify(thirdparty::Params& p) {
  if (::utils::Error e = Require(p, "uid", "game_id"); e) co_return Refuse(e);
  if (!Settings) co_return Refuse(::utils::Error("get appinfo failed"));
  const EntityJL& cfg = *Settings;
  const std::string uid = p.Get("uid");
  const std::string gameID = p.Get("game_id");
  std::string isTest = p.Get("is_test");
  if (isTest.empty()) isTest = "0";
  if (!ClientSignOK(cfg.AppKey, gameID, isTest, uid, p.Get("sign")))
    co_return Refuse(::utils::Error("sign mismatch"));

  std::string url;
  if (isTest == "1") {
    if (auto it = cfg.UserinfoURL.find("test"); it != cfg.UserinfoURL.end()) url = it->second;
  } else {
    auto it = cfg.UserinfoURL.find(gameID);
    if (it == cfg.UserinfoURL.end())
      co_return Refuse(::utils::Errorf("get appinfo failed, gameid: %v", gameID));
    url = it->second;
  }

  const int64_t nanos =
      std::chrono::duration_cast<std::chrono::nanoseconds>(Now().time_since_epoch()).count();
  const chansign::SignParams fields = UserInfoParams(cfg.AppKey, cfg.ThirdID, uid, gameID, nanos);
  butils::StrMap header;
  header["Content-Type"] = "application/x-www-form-urlencoded";
  const httpclient::Context ctx = CallContext();
  auto body = co_await butils::PostMap(ctx, url, fields, header, true);
  if (!body) {
    co_return Refuse(::utils::Errorf("post url: %v, params: %v, error: %v", URLForLog(url),
                                     chansign::Masked(fields), body.error().Text()));
  }
  UserInfoResult a;
  const ::utils::Error de =
      DecodeAnswer(*body, {Member("status", a.Status), Member("randstr", a.Randstr),
                           Member("errorcode", a.ErrorCode), Member("errorinfo", a.ErrorInfo),
                           Member("uid", a.UID), Member("name", a.Name), Member("avatar", a.Avatar),
                           Member("gender", a.Gender)});
  if (de) co_return Refuse(::utils::Errorf("unmarshal error: %s", de.Text()));
  if (a.Status != 1) {
    co_return RefuseWithMsg(
        CodeRefusal(a.Status),
        ::utils::Errorf("get userinfo failed, code: %v, msg: %v", a.ErrorCode, a.ErrorInfo));
  }
  thirdparty::Result r;
  r.UserName = "jl" + ::utils::Md5Sum(uid);
  r.NickName = NickOr(a.Name, r.UserName);
  r.AvatarURL = a.Avatar;
  r.Sex = SexOf(a.Gender);
  co_return Accept(std::move(r));
}

void Register() {
  thirdparty::Set("jl", std::make_shared<Jl>());
}

}  // namespace brisend::tp::jl
