#include "internal/thirdparty/meituan/meituan.h"

#include <memory>

#include "internal/pkg/httpclient/engine.h"
#include "internal/thirdparty/frame/answer.h"
#include "internal/thirdparty/frame/course.h"
#include "internal/thirdparty/frame/section.h"
#include "internal/pkg/utils/crypto.h"
#include "internal/pkg/utils/http.h"
#include "libs/utils/gofmt.h"

namespace brisend::tp::meituan {

namespace {

std::vector<uint8_t> BigEndian(uint64_t v) {
  std::vector<uint8_t> b(8);
  for (int i = 7; i >= 0; --i) {
    b[static_cast<size_t>(i)] = static_cast<uint8_t>(v & 0xFF);
    v >>= 8;
  }
  return b;
}

}  // namespace

::utils::Error MeiTuan::Config(std::string_view section) {
  std::string keyHex;
  if (::utils::Error e = DecodeSection(section, [&](Section& s) {
        s.Map<uint32_t, AppConfig>("apps", Apps, [](Section& a, AppConfig& c) {
          a.Read("app_id", c.AppID);
          a.Read("secret", c.Secret);
        });
        s.Read("jscode2session_url", JsCode2SessionURL);
        s.Read("user_info_url", UserInfoURL);
        s.Read("aes_key_32B_hex", keyHex);
      }))
    return e;
  // A key that fails to decode leaves no key at all, never a part of one.
  Key.clear();
  auto key = brisend::utils::HexDecode(keyHex);
  if (!key) return key.error();
  Key = std::move(*key);
  return {};
}

boost::asio::awaitable<thirdparty::VerifyOutcome> MeiTuan::Verify(thirdparty::Params& p) {
  thirdparty::Result r;
  const std::string openid = p.Get("openid");
  if (!openid.empty()) {
    auto raw = brisend::utils::HexDecode(openid);
    if (!raw) co_return Refuse(raw.error());
    auto plain = brisend::utils::AESGcmDecrypt(*raw, Key);
    if (!plain) co_return Refuse(plain.error());
    if (plain->empty()) co_return Refuse(::utils::Error("open id token holds no user id"));
    r.UserName = brisend::utils::HexEncode(*plain);
    r.OpenID = openid;
    co_return Accept(std::move(r));
  }
  const std::string code = p.Get("code");
  if (code.empty()) co_return Refuse(::utils::Error("Need either openid or code for meituan login"));
  AppConfig app;
  if (const AppConfig* a = FindApp(Apps, p.Node().AppID)) app = *a;

  Json body = Json::object();
  body["appId"] = app.AppID;
  body["appSecret"] = app.Secret;
  body["code"] = code;
  body["grantType"] = "authorization_code";
  if (JsCode2SessionURL.rfind("http://", 0) != 0 && JsCode2SessionURL.rfind("https://", 0) != 0)
    co_return Refuse(::utils::Error("create http request: unsupported URL"));
  httpclient::Request req;
  req.method = "POST";
  req.url = JsCode2SessionURL;
  req.headers.emplace_back("Content-Type", "application/json");
  req.body = body.dump(-1, ' ', false, Json::error_handler_t::replace);
  req.has_body = true;
  req.ctx = CallContext();
  auto resp = co_await brisend::utils::HTTPRequest(std::move(req));
  if (!resp) co_return Refuse(resp.error().Wrap("make http request"));
  if (resp->status_code != 200) co_return Refuse(::utils::Errorf("http: %s", resp->status));

  int64_t envCode = 0;
  std::string msg;
  Json data;
  if (::utils::Error e = DecodeAnswer(resp->body, {Member("code", envCode), Member("msg", msg), Member("data", data)}))
    co_return Refuse(e.Wrap("parse response body"));
  if (envCode != 0) co_return Refuse(::utils::Errorf("JScode2sessionURL: %s", msg));
  std::vector<uint64_t> ids;
  uint64_t unionID = 0;
  std::vector<std::string> idTexts;
  std::string accessToken;
  if (::utils::Error e = DecodeFields(data, {Member("mgcIds", ids), Member("unionId", unionID),
                                             Member("mgcidsStr", idTexts), Member("accessToken", accessToken)}))
    co_return Refuse(e.Wrap("parse data field of response body"));
  if (ids.empty()) co_return Refuse(::utils::Error("no userids returned from jscode2session_url"));
  const uint64_t userID = ids.front();
  auto sealed = brisend::utils::AESGcmEncrypt(BigEndian(userID), Key);
  if (!sealed) co_return Refuse(sealed.error());
  r.UserName = brisend::utils::HexEncode(BigEndian(userID));
  r.OpenID = brisend::utils::HexEncode(*sealed);
  r.NickName = p.Get("nickName");
  r.AvatarURL = p.Get("avatarUrl");
  r.Custom = std::to_string(static_cast<int64_t>(userID)) + ";" + accessToken;
  co_return Accept(std::move(r));
}

void Register() { thirdparty::Set("meituan", std::make_shared<MeiTuan>()); }

}  // namespace brisend::tp::meituan
