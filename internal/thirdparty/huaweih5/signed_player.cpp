// The Huawei signed-player check shared by three channels.
#include "internal/thirdparty/huaweih5/signed_player.h"

#include "internal/pkg/chansign/chansign.h"
#include "internal/thirdparty/frame/answer.h"
#include "internal/thirdparty/frame/course.h"
#include "internal/thirdparty/frame/section.h"
#include "libs/utils/gofmt.h"
#include "libs/utils/strings.h"

#include "internal/pkg/utils/http.h"

namespace brisend::tp::huaweih5 {

namespace butils = brisend::utils;

SignMap SigningMap(const thirdparty::Params& p, const EntityApp& app, std::string_view method,
                   const Variant& v) {
  SignMap m;
  for (const auto& [k, vals] : p.RawParams) {
    if (vals.empty()) continue;
    if (k == "type" || k == "displayName") continue;
    if (v.dropRawdataUdid && (k == "rawdata" || k == "udid")) continue;
    m[k] = vals.front();
  }
  m["method"] = std::string(method);
  m["cpId"] = app.CpID;
  m["appId"] = app.AppID;
  return m;
}

::utils::Result<std::string> RequestBody(const SignMap& m, const EntityApp& app) {
  std::string text = ::utils::MapToRawStr(m);
  auto sig = chansign::RsaSha256Base64(text, app.PriKey, app.PubKey);
  if (!sig) return sig.error();
  text.append("&cpSign=").append(::utils::RawStrEscape(*sig));
  return text;
}

std::string BodyForLog(std::string_view body) {
  return chansign::MaskedForm(body);
}

::utils::Result<CheckPlayerSignResult> ParseAnswer(std::string_view body) {
  CheckPlayerSignResult r;
  if (::utils::Error e = DecodeAnswer(body, {Member("rtnCode", r.Code)}); e) {
    return ::utils::Error("unmarshal error: " + e.Text());
  }
  return r;
}

::utils::Error JudgeAnswer(const CheckPlayerSignResult& r, const Variant& v, std::string_view body,
                           std::string_view answer) {
  if (r.Code && *r.Code == 0) return {};
  if (v.key == kH5.key) {
    // huaweih5 names the code alone.
    return ::utils::Error("verify huaweih5 result: " +
                          (r.Code ? std::to_string(*r.Code) : std::string("no rtnCode")));
  }
  return ::utils::Error("verify " + std::string(v.key) + " failed, params: " + BodyForLog(body) +
                        ", result: " + std::string(answer));
}

::utils::Error CheckRequired(const thirdparty::Params& p) {
  return Require(p, "playerId", "ts", "playerLevel", "playerSSign");
}

thirdparty::Result ShortcutResult(const thirdparty::Params& p, uint16_t userFrom) {
  thirdparty::Result r;
  r.UserName = "hw" + p.Get("playerId");
  r.OpenID = p.Get("openid");
  r.NickName = p.Get("displayName");
  if (r.NickName.empty()) r.NickName = r.UserName;
  r.Sex = 1;
  r.UserFrom = userFrom;
  return r;
}

thirdparty::Result CheckedResult(const thirdparty::Params& p, const Variant& v, uint16_t userFrom) {
  thirdparty::Result r;
  const std::string playerID = p.Get("playerId");
  r.UserName = (v.quickGame ? "hwqg" : "hw") + playerID;
  if (v.openIDShortcut) r.OpenID = playerID;
  r.NickName = p.Get("displayName");
  if (r.NickName.empty()) r.NickName = r.UserName;
  if (v.quickGame) {
    // Cut at a character boundary: a split character would be invalid UTF-8 downstream.
    r.NickName = ::utils::CutUTF8(r.NickName, 8);
    r.AvatarURL = p.Get("imageUri");
  }
  r.Sex = 1;
  r.UserFrom = userFrom;
  return r;
}

::utils::Error SignedPlayer::Config(std::string_view section) {
  auto readApp = [](Section& a, EntityApp& app) {
    a.Read("app_id", app.AppID);
    a.Read("cp_id", app.CpID);
    a.Read("pub_key", app.PubKey);
    a.Read("pri_key", app.PriKey);
  };
  return DecodeSection(section, [&](Section& s) {
    s.Read("api_url", APIURL);
    s.Read("method_check_player_sign", MethodCheckPlayerSign);
    if (v_.textAppKeys) {
      s.Map<std::string, EntityApp>("apps", TextApps, readApp);
    } else {
      s.Map<uint32_t, EntityApp>("apps", Apps, readApp);
    }
  });
}

const EntityApp* SignedPlayer::findGame(uint32_t appID, uint32_t channelID) const {
  if (!v_.textAppKeys) return FindApp(Apps, appID);
  if (const EntityApp* app =
          FindApp(TextApps, std::to_string(appID) + "-" + std::to_string(channelID))) {
    return app;
  }
  return FindApp(TextApps, std::to_string(appID));
}

boost::asio::awaitable<::utils::Error> SignedPlayer::checkSign(const thirdparty::Params& p) const {
  const uint32_t appID = p.Node().AppID;
  const uint32_t channelID = p.Node().ChannelID;
  const EntityApp* app = findGame(appID, channelID);
  if (!app) {
    if (v_.textAppKeys) {
      co_return ::utils::Errorf("get %s appinfo failed, appid: %v, channelid: %v", v_.key, appID,
                                channelID);
    }
    co_return NoAppError(v_.key, appID);
  }
  const SignMap m = SigningMap(p, *app, MethodCheckPlayerSign, v_);
  auto body = RequestBody(m, *app);
  if (!body) co_return body.error();

  butils::StrMap header;
  if (v_.formContentType) header["Content-Type"] = "application/x-www-form-urlencoded";
  const httpclient::Context ctx = CallContext();
  auto answer = co_await butils::Post(ctx, APIURL, *body, header, true);
  if (!answer) {
    co_return ::utils::Errorf("post failed, url: %v, body: %v, error: %v", URLForLog(APIURL),
                              BodyForLog(*body), answer.error().Text());
  }
  auto r = ParseAnswer(*answer);
  if (!r) co_return r.error();
  co_return JudgeAnswer(*r, v_, *body, *answer);
}

boost::asio::awaitable<thirdparty::VerifyOutcome> SignedPlayer::Verify(thirdparty::Params& p) {
  const uint16_t userFrom = UserFromOf("huawei");
  if (v_.openIDShortcut && !p.Get("openid").empty()) {
    if (::utils::Error e = Require(p, "playerId"); e) co_return Refuse(e);
    co_return Accept(ShortcutResult(p, userFrom));
  }
  if (::utils::Error e = CheckRequired(p); e) co_return Refuse(e);
  if (::utils::Error e = co_await checkSign(p); e) co_return Refuse(e);
  co_return Accept(CheckedResult(p, v_, userFrom));
}

}  // namespace brisend::tp::huaweih5
