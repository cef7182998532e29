// The Baidu login-state check shared by baidu and baidunet.
#include "internal/thirdparty/baidu/login_state.h"

#include "internal/pkg/chansign/chansign.h"
#include "internal/pkg/log/log.h"
#include "internal/thirdparty/frame/answer.h"
#include "internal/thirdparty/frame/course.h"
#include "internal/thirdparty/frame/section.h"
#include "libs/utils/digest.h"
#include "libs/utils/gofmt.h"
#include "libs/utils/strings.h"

#include "internal/pkg/utils/http.h"

namespace brisend::tp::baidu {

namespace butils = brisend::utils;

void ReadApp(tp::Section& s, EntityApp& app) {
  s.Read("id", app.ID);
  s.Read("key", app.Key);
  s.Read("secret", app.Secret);
}

StrMap RequestParams(const EntityApp& app, std::string_view accessToken) {
  const std::string token(accessToken);
  return StrMap{{"AppID", app.ID},
                {"AccessToken", token},
                {"Sign", ::utils::Md5Sum(app.ID + token + app.Secret)}};
}

bool AnswerSignOK(const VerifyLoginStateResult& a, const EntityApp& app) {
  return ::utils::Md5Sum(app.ID + a.ResultCode + a.Content + app.Secret) == a.Sign;
}

std::string ContentText(std::string_view content, bool base64) {
  std::string text = ::utils::UrlDecode(content);
  if (!base64) return text;
  const auto bytes = ::utils::Base64Decode(text);
  return std::string(bytes.begin(), bytes.end());
}

::utils::Result<VerifyLoginStateResult> ParseLoginState(const Variant& v, std::string_view body) {
  VerifyLoginStateResult a;
  Fields f{Member("ResultCode", a.ResultCode), Member("Sign", a.Sign),
           Member("Content", a.Content)};
  if (v.net) {
    f.push_back(Member("AppID", a.AppID));
    f.push_back(Member("ResultMsg", a.ResultMsg));
  } else {
    f.push_back(Member("UID", a.UID));
  }
  if (::utils::Error e = DecodeAnswer(body, f); e) {
    return ::utils::Errorf("unmarshal %s error: %s",
                           v.net ? "VerifyLoginStateResult" : "BaiduVerifyLoginStateResult",
                           e.Text());
  }
  return a;
}

::utils::Result<std::string> ContentUID(const Variant& v, std::string_view content) {
  if (v.net) {
    const std::string unescaped = ::utils::UrlDecode(content);
    log::SDebugf("baidunet result: %v, urldecode: %v, base64decode: %v", content, unescaped,
                 ContentText(content, true));
  }
  std::string uid;
  bool present = false;
  if (::utils::Error e = DecodeAnswer(ContentText(content, v.net), {Member("UID", uid, &present)});
      e) {
    return ::utils::Errorf(
        "unmarshal %s error: %s",
        v.net ? "VerifyLoginStateResultContent" : "BaiduVerifyLoginStatusResultContent", e.Text());
  }
  if (!present) return ::utils::Errorf("%s verify failed: content without UID", v.key);
  return uid;
}

boost::asio::awaitable<thirdparty::VerifyOutcome> VerifyLoginState(
    const Variant& v, const std::string& url, const std::map<uint32_t, EntityApp>& apps,
    const thirdparty::Params& p) {
  if (::utils::Error e = Require(p, "access_token"); e) co_return Refuse(e);
  const uint32_t appID = p.Node().AppID;
  const EntityApp* app = FindApp(apps, appID);
  if (!app) co_return Refuse(NoAppError(v.key, appID));

  const StrMap params = RequestParams(*app, p.Get("access_token"));
  const butils::StrMap none;
  const httpclient::Context ctx = CallContext();
  ::utils::Result<std::string> body;
  if (v.net) {
    // Query-escaped: a token holding "+", "/" or "=" must reach the service as it is.
    const std::string getURL = url + "?" + butils::EncodeForm(params);
    body = co_await butils::Get(ctx, getURL, none, none, true);
    if (!body) {
      co_return Refuse(::utils::Errorf("get failed, url: %v, params: %v, error: %v", URLForLog(url),
                                       chansign::Masked(params), body.error().Text()));
    }
  } else {
    body = co_await butils::PostMap(ctx, url, params, none, true);
    if (!body) {
      co_return Refuse(::utils::Errorf("post failed, url: %v, params: %v, error: %v",
                                       URLForLog(url), chansign::Masked(params),
                                       body.error().Text()));
    }
  }
  auto answer = ParseLoginState(v, *body);
  if (!answer) co_return Refuse(answer.error());
  if (answer->ResultCode != "1") {
    ::utils::Error err =
        v.net ? ::utils::Error(answer->ResultMsg)
              : ::utils::Errorf("baidu verify failed, ResultCode: %v", answer->ResultCode);
    co_return RefuseWithMsg(CodeRefusal(std::string_view(answer->ResultCode)), std::move(err));
  }
  if (!AnswerSignOK(*answer, *app)) {
    co_return Refuse(::utils::Errorf("sign mismatching, params: %v", chansign::Masked(params)));
  }
  auto uid = ContentUID(v, answer->Content);
  if (!uid) co_return Refuse(uid.error());

  thirdparty::Result r;
  r.UserName = std::string(v.prefix) + *uid;
  r.OpenID = *uid;
  r.NickName = ::utils::RandString(v.nickLength);
  r.Sex = 1;
  co_return Accept(std::move(r));
}

}  // namespace brisend::tp::baidu
