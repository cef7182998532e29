#include "internal/thirdparty/kayou/kayou.h"

#include <memory>

#include "internal/pkg/log/log.h"
#include "internal/thirdparty/frame/answer.h"
#include "internal/thirdparty/frame/course.h"
#include "internal/thirdparty/frame/section.h"
#include "internal/thirdparty/frame/url.h"
#include "internal/pkg/utils/http.h"
#include "libs/utils/digest.h"
#include "libs/utils/gofmt.h"

namespace brisend::tp::kayou {

::utils::Result<Answer> ReadAnswer(std::string_view body) {
  Answer a;
  ::utils::Error e = DecodeAnswer(body, {Member("status", a.Status), Member("msg", a.Msg),
                                        Object("data", {Member("nick", a.Nick), Member("head", a.Head),
                                                        Member("sex", a.Sex)})});
  if (e) return e;
  return a;
}

std::string AnswerText(const Answer& a) {
  return ::utils::Sprintf("{Status:%v Msg:%v Data:{Nick:%v Head:%v Sex:%v}}", a.Status, a.Msg, a.Nick, a.Head,
                          a.Sex);
}

std::string FormBody(const std::map<std::string, std::string>& pairs) {
  std::string out;
  for (const auto& [k, v] : pairs) {
    if (!out.empty()) out += '&';
    out += QueryEscape(k) + "=" + QueryEscape(v);
  }
  return out;
}

boost::asio::awaitable<::utils::Result<Answer>> PostForm(std::string url, std::string body) {
  brisend::utils::StrMap headers;
  headers["content-type"] = "application/x-www-form-urlencoded";
  auto resp = co_await brisend::utils::Post(CallContext(), url, body, std::move(headers), true);
  if (!resp) {
    co_return ::utils::Errorf("post failed, url: %v, params: %v, error: %v", URLForLog(url), log::RedactKV(body),
                              resp.error().Text());
  }
  auto a = ReadAnswer(*resp);
  if (!a) co_return ::utils::Errorf("unmarshal error: %s", a.error().Text());
  co_return std::move(*a);
}

thirdparty::Result AcceptedPlayer(std::string userName, std::string openID, const Answer& a) {
  thirdparty::Result r;
  r.UserName = std::move(userName);
  r.OpenID = std::move(openID);
  r.NickName = NickOr(a.Nick, r.UserName);
  r.AvatarURL = a.Head;
  r.Sex = a.Sex;
  return r;
}

::utils::Error Kayou::Config(std::string_view section) {
  return DecodeSection(section, [&](Section& s) {
    s.Map<std::string, EntityKayouInfo>("appinfos", AppInfos, [](Section& e, EntityKayouInfo& i) {
      e.Read("pro_url", i.ProURL);
      e.Read("appid", i.AppID);
      e.Read("secret", i.Secret);
    });
  });
}

boost::asio::awaitable<thirdparty::VerifyOutcome> Kayou::Verify(thirdparty::Params& p) {
  const std::string fid = p.Get("fid");
  if (fid.empty()) co_return Refuse(::utils::Error("param(fid) is required"));
  std::string name = p.Get("channel");
  if (name.empty()) name = p.Get("is_debug") == "1" ? "release" : "debug";
  const EntityKayouInfo* info = FindApp(AppInfos, name);
  if (!info || info->ProURL.empty() || info->AppID.empty()) {
    std::string shown = info ? ::utils::Sprintf("{ProURL:%v AppID:%v}", URLForLog(info->ProURL), info->AppID) : "<nil>";
    co_return Refuse(::utils::Errorf("get appinfo failed, channel: %v, appinfo: %v", name, shown));
  }
  const std::string tnow = std::to_string(NowUnixSeconds());
  // The service's answer for the fid decides; the request carries no credential of the player.
  const std::string sign = ::utils::Md5Sum(info->AppID + "1001" + fid + "1" + tnow);
  std::map<std::string, std::string> pairs = {{"com", "1001"}, {"task", "1"}, {"tnow", tnow},
                                              {"openid", fid},  {"appid", info->AppID}, {"sign", sign}};
  std::string body = FormBody(pairs);
  auto a = co_await PostForm(info->ProURL, body);
  if (!a) co_return Refuse(a.error());
  if (a->Status != 0) {
    co_return RefuseWithMsg(CodeRefusal(a->Status),
                            ::utils::Errorf("url: %v, data: %v, result: %v", URLForLog(info->ProURL),
                                            log::RedactKV(body), AnswerText(*a)));
  }
  co_return Accept(AcceptedPlayer("kayou" + fid, fid, *a));
}

void Register() { thirdparty::Set("kayou", std::make_shared<Kayou>()); }

}  // namespace brisend::tp::kayou
