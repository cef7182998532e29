// The Huawei signed-player check shared by three channels.
#include "internal/thirdparty/huaweih5/signed_player.h"

#include "api/http/json_record.h"
#include "internal/pkg/chansign/chansign.h"
#include "libs/utils/strings.h"

namespace brisend::tp::huaweih5 {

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

utils::Result<std::string> RequestBody(const SignMap& m, const EntityApp& app) {
  std::string text = utils::MapToRawStr(m);
  auto sig = chansign::RsaSha256Base64(text, app.PriKey, app.PubKey);
  if (!sig) return sig.error();
  text.append("&cpSign=").append(utils::RawStrEscape(*sig));
  return text;
}

std::string BodyForLog(std::string_view body) {
  std::string out;
  size_t i = 0;
  while (i <= body.size()) {
    size_t amp = body.find('&', i);
    if (amp == std::string_view::npos) amp = body.size();
    const std::string_view pair = body.substr(i, amp - i);
    // The player's credential and our signature stay out of logged texts.
    if (pair.rfind("playerSSign=", 0) != 0 && pair.rfind("cpSign=", 0) != 0) {
      if (!out.empty()) out += '&';
      out.append(pair);
    }
    i = amp + 1;
  }
  return out;
}

utils::Result<CheckPlayerSignResult> ParseAnswer(std::string_view body) {
  CheckPlayerSignResult r;
  const http::jsonrec::Fields f{
      {"rtnCode", [&r](const http::jsonrec::Json& v) -> utils::Error {
         if (!v.is_number_integer()) return http::jsonrec::TypeError("rtnCode", "int", v);
         r.Code = v.get<int64_t>();
         return {};
       }}};
  auto d = http::jsonrec::Decode(body, f);
  if (d.err) return utils::Error("unmarshal error: " + d.err.Text());
  return r;
}

utils::Error JudgeAnswer(const CheckPlayerSignResult& r, const Variant& v, std::string_view body,
                         std::string_view answer) {
  if (r.Code && *r.Code == 0) return {};
  if (v.key == kH5.key) {
    // huaweih5 names the code alone.
    return utils::Error("verify huaweih5 result: " +
                        (r.Code ? std::to_string(*r.Code) : std::string("no rtnCode")));
  }
  return utils::Error("verify " + std::string(v.key) + " failed, params: " + BodyForLog(body) +
                      ", result: " + std::string(answer));
}

utils::Error CheckRequired(const thirdparty::Params& p) {
  for (const char* name : {"playerId", "ts", "playerLevel", "playerSSign"}) {
    if (p.Get(name).empty()) return utils::Error("param(" + std::string(name) + ") is required");
  }
  return {};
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
    r.NickName = utils::CutUTF8(r.NickName, 8);
    r.AvatarURL = p.Get("imageUri");
  }
  r.Sex = 1;
  r.UserFrom = userFrom;
  return r;
}

}  // namespace brisend::tp::huaweih5
