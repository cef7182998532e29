#include "internal/thirdparty/ximi/ximi.h"

#include <memory>

#include "internal/pkg/gorsa/gorsa.h"
#include "internal/thirdparty/frame/answer.h"
#include "internal/thirdparty/frame/course.h"
#include "internal/thirdparty/frame/section.h"
#include "internal/thirdparty/frame/url.h"
#include "libs/utils/gofmt.h"
#include "libs/utils/strings.h"

// After the frame headers: they name ::utils, which brisend::utils would hide.
#include "internal/pkg/utils/http.h"

namespace brisend::tp::ximi {

namespace {

int HexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

struct UserInfo {
  int64_t Retcode = 0, Uid = 0, IconIndex = 0, Coin = 0, Gender = 0;
  std::string NickName, IconUrl;
  bool hasUid = false;
};

::utils::Error DecodeUserInfo(std::string_view body, UserInfo& u) {
  return DecodeAnswer(
      body, {Member("Retcode", u.Retcode), Member("Uid", u.Uid, &u.hasUid),
             Member("NickName", u.NickName), Member("IconUrl", u.IconUrl),
             Member("IconIndex", u.IconIndex), Member("Coin", u.Coin), Member("Gender", u.Gender)});
}

std::string First(const ::utils::Values& v, const std::string& name) {
  auto it = v.find(name);
  return it == v.end() || it->second.empty() ? std::string() : it->second.front();
}

}  // namespace

std::vector<uint8_t> DecodeSignHex(std::string_view s) {
  std::vector<uint8_t> out;
  out.reserve(s.size() / 2);
  for (size_t i = 0; i + 1 < s.size(); i += 2) {
    int hi = HexDigit(s[i]), lo = HexDigit(s[i + 1]);
    if (hi < 0 || lo < 0) break;
    out.push_back(static_cast<uint8_t>(hi << 4 | lo));
  }
  return out;
}

::utils::Result<GetThirdUserInfoParm> OpenSign(std::span<const uint8_t> sign,
                                               std::string_view pubKeyBody) {
  std::string pem = "-----BEGIN PUBLIC KEY-----\n";
  pem.append(pubKeyBody).append("\n-----END PUBLIC KEY-----");
  // The opening proves the channel made the record: only a strict signature block counts.
  auto text = gorsa::PublicDecryptNotBase64Key(sign, pem, gorsa::Padding::Strict);
  if (!text) return ::utils::Errorf("decrypt err: %s", text.error().Text());
  GetThirdUserInfoParm rec;
  ::utils::Error e = DecodeAnswer(*text, {Member("Chanelid", rec.Chanelid), Member("Uid", rec.Uid),
                                          Member("Token", rec.Token)});
  if (e) return ::utils::Errorf("unmarshal XimiGetThirdUserInfoParm failed, error: %s", e.Text());
  return rec;
}

::utils::Error Ximi::Config(std::string_view section) {
  return DecodeSection(section, [&](Section& s) {
    s.Read("get_userinfo_url", GetUserInfoURL);
    s.Read("get_userinfo_url_new", GetUserInfoURLNew);
    s.Read("pub_key", PubKey);
  });
}

boost::asio::awaitable<thirdparty::VerifyOutcome> Ximi::Verify(thirdparty::Params& p) {
  const std::string sign = p.Get("sign");
  if (sign.empty()) co_return Refuse(MissingParam("sign"));
  const std::vector<uint8_t> raw = DecodeSignHex(sign);
  const bool isNew = ::utils::Atoi(p.Get("isnew")) == 1;
  auto rec = OpenSign(raw, PubKey);
  if (!rec) co_return Refuse(rec.error());

  std::string tmpl, url;
  if (isNew) {
    tmpl = GetUserInfoURLNew;
    url = FillURL(tmpl, rec->Uid, rec->Chanelid, sign);
  } else {
    // Older clients name the user themselves; the opened record gives the channel.
    Json req;
    req["Chanelid"] = rec->Chanelid;
    req["Uid"] = ::utils::Atoi(p.Get("uid"));
    req["Token"] = p.Get("usertoken");
    tmpl = GetUserInfoURL;
    // Escaped like every value, so a token cannot add parameters or change the path.
    url = FillURL(tmpl, req.dump(-1, ' ', false, Json::error_handler_t::replace));
  }
  brisend::utils::StrMap params, headers;
  auto body =
      co_await brisend::utils::Get(CallContext(), url, std::move(params), std::move(headers), true);
  // The filled URL may carry the user token: the error names the template.
  if (!body) co_return Refuse(StepError("get failed", tmpl, body.error()));

  UserInfo u;
  ::utils::Error e;
  if (isNew) {
    auto [values, qerr] = ::utils::ParseQuery(*body);
    if (qerr) co_return Refuse(::utils::Errorf("parse query error: %s", qerr.Text()));
    if (First(values, "status") != "ok") co_return Refuse(::utils::Error(First(values, "result")));
    e = DecodeUserInfo(First(values, "response"), u);
  } else {
    e = DecodeUserInfo(*body, u);
  }
  if (e)
    co_return Refuse(::utils::Errorf("unmarshal XimiGetThirdUserInfoResult error: %s", e.Text()));
  if (u.Retcode != 0) {
    co_return RefuseWithMsg(CodeRefusal(u.Retcode),
                            ::utils::Errorf("ximi verify failed, code: %v", u.Retcode));
  }
  // An answer without a user id names nobody; it must not become one shared account.
  if (!u.hasUid) co_return Refuse(::utils::Error("ximi verify failed: the answer names no user"));

  thirdparty::Result r;
  r.OpenID = std::to_string(u.Uid);
  r.UserName = "ximi" + r.OpenID;
  r.NickName = NickOr(u.NickName, r.UserName);
  r.Sex = u.Gender;
  co_return Accept(std::move(r));
}

void Register() {
  thirdparty::Set("ximi", std::make_shared<Ximi>());
}

}  // namespace brisend::tp::ximi
