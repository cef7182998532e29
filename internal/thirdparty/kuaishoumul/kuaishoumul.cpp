#include "internal/thirdparty/kuaishoumul/kuaishoumul.h"

#include <memory>

#include "internal/const/const.h"
#include "internal/pkg/log/log.h"
#include "internal/thirdparty/frame/answer.h"
#include "internal/thirdparty/frame/course.h"
#include "internal/thirdparty/frame/section.h"
#include "internal/thirdparty/frame/url.h"
#include "internal/pkg/utils/http.h"
#include "libs/utils/gofmt.h"

namespace brisend::tp::kuaishoumul {

namespace {

thirdparty::VerifyOutcome Client(std::string_view code, ::utils::Error err) {
  std::string msg = consts::ClientErrorRet(code, err);
  return RefuseWithMsg(std::move(msg), std::move(err));
}
thirdparty::VerifyOutcome Server(std::string_view code, ::utils::Error err) {
  std::string msg = consts::ServerErrorRet(code, err);
  return RefuseWithMsg(std::move(msg), std::move(err));
}

}  // namespace

::utils::Error KuaiShouMul::Config(std::string_view section) {
  return DecodeSection(section, [&](Section& s) {
    s.Map<std::string, std::string>("apps", Apps, [](Section& a, std::string& id) { a.Read("appid", id); });
    s.Read("user_info_url", UserInfoURL);
  });
}

boost::asio::awaitable<thirdparty::VerifyOutcome> KuaiShouMul::Verify(thirdparty::Params& p) {
  const std::string gameID = p.Get("game_id");
  const std::string gameToken = p.Get("game_token");
  if (gameID.empty()) co_return Client("EC_KUAISHOUMUL_PARAMS", ::utils::Error("empty game_id"));
  if (gameToken.empty()) co_return Client("EC_KUAISHOUMUL_PARAMS", ::utils::Error("empty game_token"));
  const std::string key = std::to_string(p.Node().AppID) + "-" + std::to_string(p.Node().ChannelID);
  const std::string* appID = FindApp(Apps, key);
  if (!appID) co_return Server("ES_KUAISHOUMUL", ::utils::Error("app not configured " + key));
  log::Info("KuaiShouMulOK ", {{"app", key}});

  // Names in sorted order, values percent-encoded.
  httpclient::Request req;
  req.url = UserInfoURL + "?app_id=" + QueryEscape(*appID) + "&game_id=" + QueryEscape(gameID) +
            "&game_token=" + QueryEscape(gameToken);
  // The service's call has no deadline of its own; the channels' 4 seconds bound it.
  req.ctx = CallContext();
  auto resp = co_await brisend::utils::HTTPRequest(std::move(req));
  if (!resp) co_return Server("ES_KUAISHOUMUL_SENDREQ", resp.error());

  int64_t result = 0;
  std::string errorMsg, answeredGame, userName, userHead, userGender;
  ::utils::Error de = DecodeAnswer(resp->body, {Member("result", result), Member("error_msg", errorMsg),
                                               Member("game_id", answeredGame), Member("user_name", userName),
                                               Member("user_head", userHead), Member("user_gender", userGender)});
  if (de) co_return Server("ES_KUAISHOUMUL_PARSERSP", de);
  switch (result) {
    case 1:
      break;
    case 100200100:
      co_return Server("ES_KUAISHOUMUL", ::utils::Error(errorMsg));
    case 100202000:
      co_return Server("EC_KUAISHOUMUL_PARAMS", ::utils::Error("invalid game_token"));
    case 100202001:
      co_return Server("EC_KUAISHOUMUL_PARAMS", ::utils::Error("expired game_token"));
    default:
      co_return Server("ES_KUAISHOUMUL", ::utils::Errorf("code %d", result));
  }
  thirdparty::Result r;
  r.UserName = gameID;
  r.OpenID = gameID;
  r.NickName = userName;
  r.AvatarURL = userHead;
  r.Sex = userGender == "M" ? 1 : 0;
  r.UserFrom = UserFromOf("kuaigame");
  co_return Accept(std::move(r));
}

void Register() { thirdparty::Set("kuaishoumul", std::make_shared<KuaiShouMul>()); }

}  // namespace brisend::tp::kuaishoumul
