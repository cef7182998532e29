#include "internal/thirdparty/wechat/wechat.h"

#include <boost/asio/this_coro.hpp>
#include <memory>

#include "configs/configs.h"
#include "internal/env/env.h"
#include "internal/pkg/thirdparty/owned_params.h"
#include "internal/pkg/httpclient/httpclient.h"
#include "internal/pkg/log/log.h"
#include "internal/pkg/rate/rate.h"
#include "internal/thirdparty/frame/answer.h"
#include "internal/thirdparty/frame/course.h"
#include "internal/thirdparty/frame/section.h"
#include "internal/thirdparty/frame/url.h"
#include "internal/pkg/utils/http.h"
#include "internal/thirdparty/wechat/userdata.h"
#include "libs/utils/digest.h"
#include "libs/utils/gofmt.h"
#include "libs/utils/strings.h"

namespace brisend::tp::wechat {

namespace {

using thirdparty::Params;
using thirdparty::VerifyOutcome;

// The player as the verification found it.
struct Player {
  std::string OpenID, UnionID, NickName, HeadImgURL, AccessToken, SessionKey;
};

std::string Lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

// WeChat's error reply with its tokens left out, for the error text.
std::string WithoutTokens(const Json& reply) {
  if (!reply.is_object()) return reply.dump(-1, ' ', false, Json::error_handler_t::replace);
  Json copy = Json::object();
  for (auto it = reply.begin(); it != reply.end(); ++it) {
    std::string k = Lower(it.key());
    if (k == "access_token" || k == "refresh_token") continue;
    copy[it.key()] = it.value();
  }
  return copy.dump(-1, ' ', false, Json::error_handler_t::replace);
}

// One FastGet whose response is handed back to the pool whatever happens.
boost::asio::awaitable<::utils::Result<std::string>> Fetch(std::string url) {
  brisend::utils::StrMap none;
  brisend::utils::StrMap noHeaders;
  auto resp = co_await brisend::utils::FastGet(std::move(url), std::move(none), std::move(noHeaders));
  if (!resp) co_return resp.error();
  std::string body = std::move((*resp)->body);
  httpclient::PutResponse(std::move(*resp));
  co_return body;
}

// Holds one slot of the "wechat" limiter for the life of one exchange.
class WechatSlot {
 public:
  WechatSlot() : lim_(rate::Limit("wechat")), held_(lim_.Increment()) {}
  ~WechatSlot() {
    if (held_) lim_.Decrement();
  }
  WechatSlot(const WechatSlot&) = delete;
  WechatSlot& operator=(const WechatSlot&) = delete;
  bool Held() const { return held_; }

 private:
  rate::Limiter& lim_;
  bool held_;
};

boost::asio::awaitable<::utils::Result<Player>> AppUser(const Wechat& w, std::string appID,
                                                      std::string secret, std::string code) {
  WechatSlot slot;
  if (!slot.Held()) co_return ::utils::Error("concurrent limited wechat app");

  std::string tokenURL = FillURL(w.Oauth2URL, appID, secret, code);
  auto body = co_await Fetch(tokenURL);
  if (!body) {
    co_return ::utils::Errorf("get WxOAuth2Info failed, url: %v, error: %v", URLForLog(tokenURL),
                            body.error().Text());
  }
  auto tokenReply = ParseJson(*body);
  if (!tokenReply) co_return ::utils::Errorf("unmarshal WxOAuth2Info error: %s", tokenReply.error().Text());
  std::string accessToken, openID;
  if (::utils::Error e = DecodeFields(*tokenReply, {Member("access_token", accessToken), Member("openid", openID)}))
    co_return ::utils::Errorf("unmarshal WxOAuth2Info error: %s", e.Text());
  if (accessToken.empty() || openID.empty())
    co_return ::utils::Errorf("access token or openid is empty, msg: %v", WithoutTokens(*tokenReply));

  std::string infoURL = FillURL(w.UserInfoURL, accessToken, openID);
  auto info = co_await Fetch(infoURL);
  if (!info) {
    co_return ::utils::Errorf("get WxUserInfo failed, url: %s, error: %s", URLForLog(infoURL),
                            info.error().Text());
  }
  Player pl;
  int64_t sex = 0;
  std::string language, city, province, country;
  ::utils::Error de = DecodeAnswer(*info, {Member("openid", pl.OpenID), Member("unionid", pl.UnionID),
                                         Member("nickname", pl.NickName), Member("sex", sex),
                                         Member("language", language), Member("city", city),
                                         Member("province", province), Member("country", country),
                                         Member("headimgurl", pl.HeadImgURL)});
  if (de) co_return ::utils::Errorf("unmarshal WxUserInfo error: %s", de.Text());
  if (pl.OpenID.empty()) {
    log::Info("wechat user error", {{"resp", *info}});
    co_return ::utils::Error("open id is null");
  }
  pl.AccessToken = std::move(accessToken);
  co_return pl;
}

boost::asio::awaitable<::utils::Result<Player>> MinGameUser(const Wechat& w, const Params& p,
                                                          std::string appID, std::string secret,
                                                          int loginType) {
  WechatSlot slot;
  if (!slot.Held()) co_return ::utils::Error("concurrent limited wechat mini");

  std::string url = FillURL(w.JsCode2SessionURL, appID, secret, p.Get("code"));
  auto body = co_await Fetch(url);
  if (!body) {
    co_return ::utils::Errorf("get WxJscode2Session failed, url: %s, error: %v", URLForLog(url),
                            body.error().Text());
  }
  int64_t errcode = 0;
  std::string errmsg, sessionKey, openID, unionID;
  ::utils::Error de = DecodeAnswer(*body, {Member("errcode", errcode), Member("errmsg", errmsg),
                                         Member("session_key", sessionKey), Member("openid", openID),
                                         Member("unionid", unionID)});
  if (de) co_return ::utils::Errorf("unmarshal WxJscode2Session error: %s", de.Text());
  if (errcode != 0) co_return ::utils::Errorf("jscode2session failed, code: %v, msg: %q", errcode, errmsg);

  Player pl;
  pl.SessionKey = sessionKey;
  if (loginType != kMinGameLoginTypeNormal) {
    pl.OpenID = std::move(openID);
    pl.UnionID = std::move(unionID);
    co_return pl;
  }
  std::string data = p.Get("encryptedData");
  std::string iv = p.Get("iv");
  if (data.empty() || iv.empty()) co_return ::utils::Error("param(encryptedData) or param(iv) is required");
  auto plain = OpenUserData(RestorePlus(data), sessionKey, RestorePlus(iv));
  if (!plain) co_return ::utils::Errorf("wxAESDecode error: %s", plain.error().Text());
  std::string_view object = FirstJSONObject(*plain);
  auto parsed = Answer::Parse(object);
  auto field = [&](std::string_view name) -> ::utils::Result<std::string> {
    if (!parsed) return parsed.error();
    return parsed->Text(name);
  };
  auto o = field("openId");
  if (!o) co_return ::utils::Errorf("parse openid failed, data: %s, error: %s", *plain, o.error().Text());
  auto u = field("unionId");
  if (!u) co_return ::utils::Errorf("parse unionid failed, data: %s, error: %s", *plain, u.error().Text());
  auto n = field("nickName");
  if (!n) co_return ::utils::Errorf("parse nickname failed, data: %s, error: %s", *plain, n.error().Text());
  auto a = field("avatarUrl");
  if (!a) co_return ::utils::Errorf("parse headimgurl failed, data: %s, error: %s", *plain, a.error().Text());
  // Data sealed for another application is not this login's.
  auto mark = parsed->Text("watermark", "appid");
  if (mark && *mark != appID) co_return ::utils::Error("watermark of another app");
  pl.OpenID = std::move(*o);
  pl.UnionID = std::move(*u);
  pl.NickName = std::move(*n);
  pl.HeadImgURL = std::move(*a);
  co_return pl;
}

}  // namespace

std::string AccountOf(std::string_view openID) { return "wx" + ::utils::Md5Sum(openID); }

::utils::Error Wechat::Config(std::string_view section) {
  return DecodeSection(section, [&](Section& s) {
    s.Read("oauth2_url", Oauth2URL);
    s.Read("userinfo_url", UserInfoURL);
    s.Read("jscode2session_url", JsCode2SessionURL);
  });
}

boost::asio::awaitable<VerifyOutcome> Wechat::Verify(Params& p) {
  // Findings are this verifier's alone: nothing a client sent under their names survives.
  thirdparty::DropVerifierOwned(p);

  const std::string wechatID = p.Get("wechat_id");
  const std::string code = p.Get("code");
  const std::string openid = p.Get("openid");
  if (wechatID.empty()) co_return Refuse(::utils::Error("param(wechat_id) is required"));
  if (code.empty() && openid.empty()) co_return Refuse(::utils::Error("param(openid) or param(code) is required"));

  if (::utils::Trim(p.Get("accountUpgrade")) == "1") {
    std::string type = p.Get("type");
    const std::string from = p.Get("from");
    if (type == "ysdk" && from != "wechat") type = from;
    p.Set("original_username", p.Get("username"));
    p.Set("original_userfrom", type);
  }

  thirdparty::Result r;
  if (code.empty()) {
    // Re-login by open ID: taken as sent, WeChat is not asked.
    r.OpenID = openid;
    r.UserName = openid.rfind("wx", 0) == 0 ? openid : AccountOf(openid);
    co_return Accept(std::move(r));
  }

  const server::NodeContext& node = p.Node();
  const std::vector<std::string>& seg = p.URIParams;
  std::string recordFmt = "app";
  int origin = kLoginFromApp;
  int loginType = kMinGameLoginTypeBase;
  const bool miniPath = seg.size() >= 3 && seg[1] == "index" &&
                        (Lower(seg[2]) == "smallloginbase" || Lower(seg[2]) == "smalllogin");
  if (miniPath) {
    loginType = Lower(seg[2]) == "smalllogin" ? kMinGameLoginTypeNormal : kMinGameLoginTypeBase;
    if (configs::GetBrand().ID == 3) {
      if (node.ChannelID == 800) {
        origin = kLoginFromMinGame;
        recordFmt = "app_h5.js";
      } else if (node.ChannelID == 900) {
        origin = kLoginFromApp;
        recordFmt = "app_h5.js";
      } else {
        origin = kLoginFromMinGame;
      }
    } else {
      origin = kLoginFromMinGame;
      const bool json = (seg.size() >= 5 && seg[4].find("json") != std::string::npos) ||
                        (seg.size() >= 7 && seg[6].find("json") != std::string::npos);
      if (json) recordFmt = "app.js";
    }
    if (p.Get("region").empty() && seg.size() >= 7) p.Set("region", seg[6].substr(0, seg[6].find('?')));
  }
  const std::string recordKey =
      recordFmt + "." + std::to_string(node.AppID) + "_" + std::to_string(node.ChannelID);
  auto app = co_await env::GetAppInfo(recordKey);
  if (!app) co_return Refuse(::utils::Errorf("getAppInfo error: %v", app.error().Text()));

  if (!openid.empty()) {
    // Code and open ID together: the open ID is trusted as sent.
    r.OpenID = openid;
    r.UserName = AccountOf(openid);
  } else {
    ::utils::Result<Player> pl;
    if (origin == kLoginFromApp) {
      pl = co_await AppUser(*this, wechatID, app->AppSecret, code);
      if (!pl) co_return Refuse(::utils::Errorf("getAppUser error: %v", pl.error().Text()));
    } else {
      pl = co_await MinGameUser(*this, p, wechatID, app->AppSecret, loginType);
      if (!pl) co_return Refuse(::utils::Errorf("getMinGameUser error: %v", pl.error().Text()));
    }
    r.UserName = AccountOf(pl->OpenID);
    r.OpenID = pl->OpenID;
    r.UnionID = pl->UnionID;
    r.AvatarURL = pl->HeadImgURL;
    r.NickName = pl->NickName;
    r.Sex = 1;
    if (origin == kLoginFromMinGame && !pl->SessionKey.empty()) {
      auto ex = co_await boost::asio::this_coro::executor;
      std::vector<std::pair<std::string, std::string>> fields;
      fields.emplace_back("min_session_key", pl->SessionKey);
      fields.emplace_back(pl->OpenID + "_msk", pl->SessionKey);
      r.AfterLogin = AfterLoginHash(ex, std::move(fields), HashWrite::EachField);
    }
    p.Set("wechat_code_verified", "yes");
    p.Set("wechat_access_token", pl->AccessToken);
  }
  if (origin == kLoginFromMinGame) p.Set("udid", r.OpenID);
  r.UserFrom = configs::GetUserFrom("wechat");
  p.Set("wechat_login_from", std::to_string(origin));
  p.Set("origin_openid", r.OpenID);
  p.Set("wechat_login_type", std::to_string(loginType));
  co_return Accept(std::move(r));
}

void Register() { thirdparty::Set("wechat", std::make_shared<Wechat>()); }

}  // namespace brisend::tp::wechat
