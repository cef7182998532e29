#include "internal/thirdparty/h5/h5.h"

#include <memory>

#include "internal/pkg/log/log.h"
#include "internal/thirdparty/dd/dd.h"
#include "internal/thirdparty/frame/answer.h"
#include "internal/thirdparty/frame/course.h"
#include "internal/thirdparty/frame/section.h"
#include "internal/thirdparty/frame/url.h"
#include "internal/pkg/utils/http.h"
#include "libs/utils/digest.h"
#include "libs/utils/gofmt.h"

namespace brisend::tp::h5 {

::utils::Error H5::Config(std::string_view section) {
  return DecodeSection(section, [&](Section& s) {
    s.Read("url", URL);
    s.Read("path", Path);
    s.Read("app_id", AppID);
    s.Read("secret", Secret);
  });
}

boost::asio::awaitable<thirdparty::VerifyOutcome> H5::Verify(thirdparty::Params& p) {
  if (::utils::Error e = Require(p, "openId", "accessToken")) co_return Refuse(e);
  const std::string openid = p.Get("openId");
  const std::string token = p.Get("accessToken");

  std::map<std::string, std::string> headers;
  headers["X-QP-AppId"] = AppID;
  headers["X-QP-Timestamp"] = std::to_string(NowUnixMillis());
  headers["X-QP-Nonce"] = ::utils::Md5Sum(std::to_string(NowUnixMillis()));
  // Values are query-escaped in the address and in the signed text alike.
  const std::string query = "accessToken=" + QueryEscape(token) + "&openId=" + QueryEscape(openid);
  headers["X-QP-Signature"] = ::utils::Md5Sum(dd::QPSigningText("GET", headers, Path + "?" + query, Secret));

  std::string url = URL + Path + "?" + query;
  brisend::utils::StrMap none;
  brisend::utils::StrMap sent(headers.begin(), headers.end());
  auto body = co_await brisend::utils::Get(CallContext(), url, std::move(none), std::move(sent), true);
  if (!body) {
    co_return Refuse(::utils::Errorf("get failed, url: %v, header: %v, error: %v", URLForLog(url),
                                     log::RedactMap(headers), body.error().Text()));
  }
  int64_t code = 0, sex = 0;
  std::string msg, answeredID, nick, avatar;
  bool hasData = false;
  ::utils::Error de = DecodeAnswer(
      *body, {Member("code", code), Member("msg", msg),
              Object("data",
                     {Member("openId", answeredID), Member("nickName", nick), Member("sex", sex),
                      Member("headImgUrl", avatar)},
                     &hasData)});
  if (de) co_return Refuse(::utils::Errorf("unmarshal error: %s", de.Text()));
  if (code != 0) {
    co_return RefuseWithMsg(CodeRefusal(code), ::utils::Errorf("get h5userinfo failed, code: %v, msg: %v", code, msg));
  }
  if (!hasData) co_return Refuse(::utils::Error("get h5userinfo failed: no user data in the answer"));
  // The service must answer for the player the client named; a profile of someone else
  // confirms nothing.
  if (answeredID != openid) co_return Refuse(::utils::Error("get h5userinfo failed: the answer is for another open id"));

  thirdparty::Result r;
  r.UserName = "h5" + ::utils::Md5Sum(openid);
  r.NickName = nick;
  r.AvatarURL = avatar;
  r.Sex = sex == 2 ? 0 : 1;
  co_return Accept(std::move(r));
}

void Register() { thirdparty::Set("h5", std::make_shared<H5>()); }

}  // namespace brisend::tp::h5
