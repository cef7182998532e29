#include "internal/thirdparty/oppo/oppo.h"

#include <memory>

#include "internal/pkg/chansign/chansign.h"
#include "internal/thirdparty/frame/answer.h"
#include "internal/thirdparty/frame/course.h"
#include "internal/thirdparty/frame/section.h"
#include "internal/thirdparty/frame/url.h"
#include "internal/pkg/utils/http.h"
#include "libs/utils/digest.h"
#include "libs/utils/gofmt.h"

namespace brisend::tp::oppo {

namespace {

bool AlNum(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'); }

}  // namespace

bool IllegalSsoid(std::string_view ssoid) {
  for (size_t i = 1; i < ssoid.size(); ++i) {
    if (ssoid[i] == '/' && !AlNum(ssoid[i - 1])) return true;
  }
  return false;
}

std::string BaseString(std::string_view key, std::string_view escapedToken, int64_t timestamp, int64_t nonce) {
  std::string s;
  s.append("oauthConsumerKey=").append(key);
  s.append("&oauthToken=").append(escapedToken);
  s.append("&oauthSignatureMethod=HMAC-SHA1");
  s.append("&oauthTimestamp=").append(std::to_string(timestamp));
  s.append("&oauthNonce=").append(std::to_string(nonce));
  s.append("&oauthVersion=1.0&");
  return s;
}

std::string Signature(std::string_view base, std::string_view secret) {
  std::string key(secret);
  key += '&';
  return QueryEscape(chansign::HmacSha1Base64(base, key));
}

::utils::Error Oppo::Config(std::string_view section) {
  return DecodeSection(section, [&](Section& s) {
    s.Read("user_info_url", UserInfoURL);
    s.Read("pub_key", PubKey);
    s.Map<uint32_t, EntityApp>("apps", Apps, [](Section& a, EntityApp& e) {
      a.Read("id", e.ID);
      a.Read("key", e.Key);
      a.Read("secret", e.Secret);
    });
  });
}

boost::asio::awaitable<thirdparty::VerifyOutcome> Oppo::Verify(thirdparty::Params& p) {
  const std::string token = p.Get("token");
  if (token.empty()) co_return Refuse(::utils::Error("param(token) is required"));
  const std::string ssoid = p.Get("ssoid");
  if (ssoid.empty()) co_return Refuse(::utils::Error("param(ssoid) is rquired"));
  if (IllegalSsoid(ssoid)) co_return Refuse(::utils::Errorf("param(ssoid) is illegal: %v", ssoid));
  std::string plusToken = token;
  for (char& c : plusToken) {
    if (c == ' ') c = '+';
  }
  if (UserInfoURL.empty() || PubKey.empty()) co_return Refuse(::utils::Error("get oppo config failed"));
  const EntityApp* app = FindApp(Apps, p.Node().AppID);
  if (!app) co_return Refuse(::utils::Errorf("get oppo appinfo failed, appid: %v", p.Node().AppID));

  const std::string escapedToken = QueryEscape(plusToken);
  const int64_t seconds = NowUnixSeconds();
  const int64_t timestamp = seconds * 1000;
  const int64_t nonce = seconds + static_cast<int64_t>(RandomBelow(9));
  const std::string base = BaseString(app->Key, escapedToken, timestamp, nonce);
  brisend::utils::StrMap headers;
  headers["Param"] = base;
  headers["Oauthsignature"] = Signature(base, app->Secret);
  // The ssoid is escaped so that it stays one query value.
  std::string url = UserInfoURL + (UserInfoURL.find('?') == std::string::npos ? "?" : "&") +
                    "fileId=" + QueryEscape(ssoid) + "&token=" + escapedToken;
  brisend::utils::StrMap none;
  auto body = co_await brisend::utils::Get(CallContext(), url, std::move(none), std::move(headers), true);
  if (!body) {
    co_return Refuse(::utils::Errorf("get failed, url: %s, error: %v", URLForLog(UserInfoURL), body.error().Text()));
  }
  std::string resultCode, resultMsg, resultOutput, userName;
  ::utils::Error de = DecodeAnswer(*body, {Member("resultCode", resultCode), Member("resultMsg", resultMsg),
                                           Member("resultoutputJson", resultOutput), Member("userName", userName)});
  if (de) co_return Refuse(::utils::Errorf("unmarshal error: %s", de.Text()));
  if (resultCode != "200") {
    co_return RefuseWithMsg(CodeRefusal(resultCode),
                            ::utils::Errorf("verify session error: %v",
                                            ::utils::Sprintf("{ResultCode:%v ResultMsg:%v ResultoutputJson:%v UserName:%v}",
                                                             resultCode, resultMsg, resultOutput, userName)));
  }
  thirdparty::Result r;
  r.UserName = "oppo" + ssoid;
  r.OpenID = ssoid;
  r.NickName = NickOr(userName, r.UserName);
  r.Sex = 1;
  co_return Accept(std::move(r));
}

void Register() { thirdparty::Set("oppo", std::make_shared<Oppo>()); }

}  // namespace brisend::tp::oppo
