#include "internal/thirdparty/liantongh5/liantongh5.h"

#include <memory>

#include "internal/pkg/log/log.h"
#include "internal/thirdparty/frame/answer.h"
#include "internal/thirdparty/frame/course.h"
#include "internal/thirdparty/frame/section.h"
#include "internal/thirdparty/frame/url.h"
#include "internal/pkg/utils/http.h"
#include "libs/utils/digest.h"
#include "libs/utils/gofmt.h"

namespace brisend::tp::liantongh5 {

namespace {

constexpr std::chrono::milliseconds kRoleCallbackTimeout{3000};

// The value in a literal notation that shows its type, for the error text.
std::string Literal(const Json& v) {
  std::string type = v.is_object() ? "map[string]interface {}" : v.is_array() ? "[]interface {}"
                     : v.is_string() ? "string" : v.is_boolean() ? "bool" : v.is_number() ? "float64" : "<nil>";
  return type + "(" + v.dump(-1, ' ', false, Json::error_handler_t::replace) + ")";
}

}  // namespace

::utils::Error LiantongH5::Config(std::string_view section) {
  return DecodeSection(section, [&](Section& s) {
    s.Read("app_id", AppID);
    s.Read("login_key", LoginKey);
    s.Read("verify_user_url", VerifyUserURL);
    s.Read("role_callback_url", RoleCallbackURL);
  });
}

boost::asio::awaitable<thirdparty::VerifyOutcome> LiantongH5::Verify(thirdparty::Params& p) {
  thirdparty::Result r;
  const std::string openid = p.Get("openid");
  if (!openid.empty()) {
    // By design an open ID the client presents is the identity, with no call.
    r.UserName = "liantongh5" + openid;
    r.OpenID = openid;
    r.Sex = 1;
    co_return Accept(std::move(r));
  }
  const std::string time = p.Get("time");
  if (time.empty()) co_return Refuse(::utils::Error("param(time) is required"));
  const std::string uToken = p.Get("u_token");
  if (uToken.empty()) co_return Refuse(::utils::Error("param(u_token) is required"));
  if (AppID.empty() || LoginKey.empty() || VerifyUserURL.empty())
    co_return Refuse(::utils::Error("invalid thirdparty config of liantongh5"));

  const std::string sign = ::utils::Md5Sum(time + AppID + uToken + LoginKey);
  // The client's values are escaped so each stays one query value.
  std::string url = VerifyUserURL + "&time=" + QueryEscape(time) + "&appid=" + QueryEscape(AppID) +
                    "&u_token=" + QueryEscape(uToken) + "&sign=" + sign;
  brisend::utils::StrMap none;
  brisend::utils::StrMap noHeaders;
  auto body = co_await brisend::utils::Get(CallContext(), url, std::move(none), std::move(noHeaders), true);
  if (!body) co_return Refuse(::utils::Errorf("http get error: %s", body.error().Text()));
  std::string code;
  Json data;
  ::utils::Error de = DecodeAnswer(*body, {Member("code", code), Member("data", data)});
  if (de) co_return Refuse(::utils::Errorf("unmarshal result error: %s", de.Text()));
  if (code == "false") {
    if (data.is_string()) co_return Refuse(::utils::Error(data.get<std::string>()));
    co_return Refuse(::utils::Errorf("verify user refused: %v", Literal(data)));
  }
  const Json* uidValue = data.is_object() ? FindMember(data, "uid") : nullptr;
  if (!uidValue || !uidValue->is_string()) co_return Refuse(::utils::Errorf("unrecognized result: %v", Literal(data)));
  const std::string uid = uidValue->get<std::string>();
  if (uid.empty()) co_return Refuse(::utils::Errorf("unrecognized result: %v", Literal(data)));
  r.UserName = "liantongh5" + uid;
  r.OpenID = uid;
  r.Sex = 1;

  // The role callback: its outcome never changes the login.
  brisend::utils::StrMap form;
  form["uid"] = uid;
  form["charid"] = ::utils::Md5Sum(r.UserName);
  form["appid"] = AppID;
  form["serverid"] = "1";
  form["role_name"] = "地主";
  form["level"] = "1";
  form["sign"] = ::utils::Md5Sum(uid + AppID + "1" + LoginKey);
  std::map<std::string, std::string> shown = log::RedactMap(form);
  brisend::utils::StrMap headers;
  headers["Content-Type"] = "application/x-www-form-urlencoded";
  auto role = co_await brisend::utils::PostMap(CallContext(kRoleCallbackTimeout), RoleCallbackURL, std::move(form),
                                               std::move(headers), true);
  if (!role) {
    log::SErrorf("role callback failed, url: %v, data: %v, error: %v", URLForLog(RoleCallbackURL), shown,
                 role.error().Text());
  } else {
    int64_t rc = 0;
    std::string message;
    (void)DecodeAnswer(*role, {Member("code", rc), Member("message", message)});
  }
  co_return Accept(std::move(r));
}

void Register() { thirdparty::Set("liantongh5", std::make_shared<LiantongH5>()); }

}  // namespace brisend::tp::liantongh5
