#include "internal/thirdparty/dd/dd.h"

#include <memory>

#include "internal/pkg/log/log.h"
#include "internal/thirdparty/frame/answer.h"
#include "internal/thirdparty/frame/course.h"
#include "internal/thirdparty/frame/section.h"
#include "internal/thirdparty/frame/url.h"
#include "internal/pkg/utils/http.h"
#include "libs/utils/digest.h"
#include "libs/utils/gofmt.h"

namespace brisend::tp::dd {

std::string QPSigningText(std::string_view method, const std::map<std::string, std::string>& headers,
                          std::string_view pathAndQuery, std::string_view secret) {
  std::string s(method);
  for (const auto& [name, value] : headers) s.append(name).append(":").append(value);
  s.append(pathAndQuery).append(secret);
  return s;
}

::utils::Error Dd::Config(std::string_view section) {
  return DecodeSection(section, [&](Section& s) {
    s.Read("userinfo_url", UserInfoURL);
    s.Read("key", Key);
    s.Read("secret", Secret);
  });
}

boost::asio::awaitable<thirdparty::VerifyOutcome> Dd::Verify(thirdparty::Params& p) {
  if (::utils::Error e = Require(p, "openid", "token")) co_return Refuse(e);
  const std::string openid = p.Get("openid");
  const std::string token = p.Get("token");

  // Pairs in ascending key order. Values are query-escaped, in the address and in the signed
  // text alike, so a client's "&" or "=" cannot add a parameter.
  const std::string query =
      "accessToken=" + QueryEscape(token) + "&action=platform.userinfo&openId=" + QueryEscape(openid);
  std::map<std::string, std::string> headers;
  headers["X-QP-AppKey"] = Key;
  headers["X-QP-Timestamp"] = std::to_string(NowUnixMillis());
  headers["X-QP-Nonce"] = std::to_string(
      std::chrono::duration_cast<std::chrono::nanoseconds>(Now().time_since_epoch()).count());
  std::string sign = Md5Upper(QPSigningText("GET", headers, "/index.php?" + query, Secret));
  headers["X-QP-Signature"] = sign;

  std::string url = UserInfoURL + "?" + query;
  brisend::utils::StrMap none;
  brisend::utils::StrMap sent(headers.begin(), headers.end());
  auto body = co_await brisend::utils::Get(CallContext(), url, std::move(none), std::move(sent), true);
  if (!body) {
    co_return Refuse(::utils::Errorf("get failed, url: %v, header: %v, error: %v", URLForLog(url),
                                     log::RedactMap(headers), body.error().Text()));
  }
  auto a = Answer::Parse(*body);
  if (!a) co_return Refuse(::utils::Errorf("parse errcode failed, error: %v", a.error().Text()));
  auto code = a->Int("errCode");
  if (!code) co_return Refuse(::utils::Errorf("parse errcode failed, error: %v", code.error().Text()));
  if (*code != 0) {
    auto desc = a->Text("errDesc");
    co_return Refuse(::utils::Error(desc ? *desc : std::string()));
  }
  auto oid = a->Text("data", "openId");
  if (!oid) co_return Refuse(::utils::Errorf("parse openId error: %s", oid.error().Text()));
  auto nick = a->Text("data", "nickName");
  if (!nick) co_return Refuse(::utils::Errorf("parse nickname error: %s", nick.error().Text()));
  auto head = a->Text("data", "headImgUrl");
  if (!head) co_return Refuse(::utils::Errorf("parse avatarurl error: %s", head.error().Text()));
  auto sex = a->Int("data", "sex");
  if (!sex) co_return Refuse(::utils::Errorf("parse sex error: %s", sex.error().Text()));
  // The account is named after the player the channel answered for: an answer without one
  // names nobody.
  if (oid->empty()) co_return Refuse(::utils::Error("parse openId error: empty open id"));

  thirdparty::Result r;
  r.OpenID = *oid;
  r.UserName = "dd" + ::utils::Md5Sum(*oid);
  r.NickName = NickOr(*nick, r.UserName);
  r.AvatarURL = *head;
  r.Sex = *sex == 2 ? 0 : *sex;
  co_return Accept(std::move(r));
}

void Register() { thirdparty::Set("dd", std::make_shared<Dd>()); }

}  // namespace brisend::tp::dd
