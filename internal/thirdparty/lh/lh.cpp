#include "internal/thirdparty/lh/lh.h"

#include <boost/asio/this_coro.hpp>
#include <memory>

#include "internal/thirdparty/frame/answer.h"
#include "internal/thirdparty/frame/course.h"
#include "internal/thirdparty/frame/section.h"
#include "internal/pkg/utils/http.h"
#include "libs/utils/digest.h"
#include "libs/utils/gofmt.h"

namespace brisend::tp::lh {

::utils::Error Lh::Config(std::string_view section) {
  auto sub = [](std::optional<EntityLH>& out) {
    return [&out](Section& n) {
      out.emplace();
      n.Read("userinfo_url", out->UserInfoURL);
      n.Read("userinfo_url_test", out->UserInfoURLTest);
      n.Read("key", out->Key);
      n.Read("secret", out->Secret);
    };
  };
  return DecodeSection(section, [&](Section& s) {
    s.Nested("lh", sub(LH));
    s.Nested("qy", sub(QY));
  });
}

boost::asio::awaitable<thirdparty::VerifyOutcome> Lh::Verify(thirdparty::Params& p) {
  const std::string token = p.Get("accessToken");
  if (token.empty()) co_return Refuse(::utils::Error("param(accessToken) is required"));
  const std::string channel = p.Get("channel");
  const std::optional<EntityLH>& cfg = channel == "qy" ? QY : LH;
  if (!cfg) co_return Refuse(::utils::Errorf("get lh appinfo failed, channel: %v", channel));
  const std::string url = p.Get("isTest") == "1" ? cfg->UserInfoURLTest : cfg->UserInfoURL;

  const std::string timestamp = std::to_string(NowUnixMillis());
  const std::string nonce =
      std::to_string(std::chrono::duration_cast<std::chrono::nanoseconds>(Now().time_since_epoch()).count());
  brisend::utils::StrMap headers;
  headers["Appkey"] = cfg->Key;
  headers["Timestamp"] = timestamp;
  headers["Nonce"] = nonce;
  headers["Sign"] = ::utils::Md5Sum(token + cfg->Key + timestamp + nonce + cfg->Secret);
  headers["Content-Type"] = "application/x-www-form-urlencoded";
  brisend::utils::StrMap form;
  form["accessToken"] = token;
  auto body = co_await brisend::utils::PostMap(CallContext(), url, std::move(form), std::move(headers), true);
  if (!body) co_return Refuse(::utils::Errorf("post failed, url: %v, error: %v", URLForLog(url), body.error().Text()));
  auto a = Answer::Parse(*body);
  auto code = a ? a->Int("code") : ::utils::Result<int64_t>(a.error());
  if (!code) co_return Refuse(::utils::Errorf("parse code error: %s", code.error().Text()));
  if (*code != 0) co_return RefuseWithMsg(CodeRefusal(*code), ::utils::Errorf("get userinfo failed, code: %v", *code));
  auto openID = a->Text("data");
  if (!openID) co_return Refuse(::utils::Errorf("parse data error: %s", openID.error().Text()));
  // An answer without an open ID names nobody; it must not become one shared account.
  if (openID->empty()) co_return Refuse(::utils::Error("parse data error: empty open id"));

  thirdparty::Result r;
  r.UserName = "lh" + ::utils::Md5Sum(*openID);
  r.NickName = r.UserName;
  r.Sex = 1;
  auto ex = co_await boost::asio::this_coro::executor;
  std::vector<std::pair<std::string, std::string>> fields;
  fields.emplace_back("lh_token", token);
  fields.emplace_back("lh_openid", *openID);
  r.AfterLogin = AfterLoginHash(ex, std::move(fields), HashWrite::OneHMSet);
  co_return Accept(std::move(r));
}

void Register() { thirdparty::Set("lh", std::make_shared<Lh>()); }

}  // namespace brisend::tp::lh
