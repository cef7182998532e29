#include "testkit/channelserver/tencent_sim.h"

#include <openssl/evp.h>
#include <openssl/rand.h>

#include <stdexcept>

#include "testkit/channelserver/sim_digest.h"

namespace testkit {

using sim::Base64;

namespace {

std::string RandomHex(size_t bytes) {
  std::string raw(bytes, '\0');
  RAND_bytes(reinterpret_cast<unsigned char*>(raw.data()), static_cast<int>(bytes));
  static const char* kHex = "0123456789abcdef";
  std::string out;
  for (unsigned char c : raw) {
    out.push_back(kHex[c >> 4]);
    out.push_back(kHex[c & 15]);
  }
  return out;
}

std::string UnBase64(const std::string& b64) {
  std::string out(b64.size(), '\0');
  int n = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                          reinterpret_cast<const unsigned char*>(b64.data()), static_cast<int>(b64.size()));
  if (n < 0) return {};
  size_t pad = 0;
  if (!b64.empty() && b64.back() == '=') ++pad;
  if (b64.size() > 1 && b64[b64.size() - 2] == '=') ++pad;
  out.resize(static_cast<size_t>(n) - pad);
  return out;
}

ChannelReply Json(const nlohmann::json& j) { return ChannelReply::JSON(j.dump()); }

nlohmann::json Err(int code, const char* msg) { return {{"errcode", code}, {"errmsg", msg}}; }

}  // namespace

struct TencentSim::State {
  std::mutex mu;
  std::map<std::string, std::string> wechatApps, qqApps;  // app ID -> secret
  struct Grant {
    std::string appID;
    Player p;
    std::string sessionKey;
    bool standing = false;
  };
  std::map<std::string, Grant> appCodes, miniCodes, qqCodes;
  std::map<std::string, Player> tokens;  // access token -> player
  std::map<std::string, nlohmann::json> h5;
};

TencentSim::TencentSim(ChannelServer& cs, bool https) : cs_(cs), https_(https), st_(std::make_shared<State>()) {
  Install();
}

std::string TencentSim::URL(std::string_view p) const { return https_ ? cs_.HttpsURL(p) : cs_.HttpURL(p); }

void TencentSim::Install() {
  auto st = st_;
  cs_.SetHandler("/sns/oauth2/access_token", [st](const ChannelRequest& r) {
    std::lock_guard lk(st->mu);
    auto app = st->wechatApps.find(r.Query("appid"));
    if (app == st->wechatApps.end()) return Json(Err(40013, "invalid appid"));
    if (app->second != r.Query("secret")) return Json(Err(40125, "invalid appsecret"));
    auto g = st->appCodes.find(r.Query("code"));
    if (g == st->appCodes.end() || g->second.appID != app->first) return Json(Err(40029, "invalid code"));
    Player p = g->second.p;
    if (!g->second.standing) st->appCodes.erase(g);
    std::string token = "tok" + RandomHex(12);
    st->tokens[token] = p;
    return Json({{"access_token", token}, {"expires_in", 7200}, {"refresh_token", "ref" + RandomHex(12)},
                 {"openid", p.openid}, {"scope", "snsapi_userinfo"}, {"unionid", p.unionid}});
  });
  cs_.SetHandler("/sns/userinfo", [st](const ChannelRequest& r) {
    std::lock_guard lk(st->mu);
    auto t = st->tokens.find(r.Query("access_token"));
    if (t == st->tokens.end()) return Json(Err(40001, "invalid credential, access_token is invalid"));
    if (t->second.openid != r.Query("openid")) return Json(Err(40003, "invalid openid"));
    const Player& p = t->second;
    return Json({{"openid", p.openid}, {"nickname", p.nickname}, {"sex", p.sex}, {"language", "zh_CN"},
                 {"city", ""}, {"province", ""}, {"country", "CN"}, {"headimgurl", p.headimgurl},
                 {"privilege", nlohmann::json::array()}, {"unionid", p.unionid}});
  });
  auto session = [st](bool qq) {
    return [st, qq](const ChannelRequest& r) {
      std::lock_guard lk(st->mu);
      auto& apps = qq ? st->qqApps : st->wechatApps;
      auto& codes = qq ? st->qqCodes : st->miniCodes;
      auto app = apps.find(r.Query("appid"));
      if (app == apps.end() || app->second != r.Query("secret")) return Json(Err(40125, "invalid appsecret"));
      auto g = codes.find(r.Query("js_code"));
      if (g == codes.end() || g->second.appID != app->first) return Json(Err(40029, "invalid code"));
      auto grant = g->second;
      codes.erase(g);
      nlohmann::json j = {{"openid", grant.p.openid}, {"session_key", grant.sessionKey}};
      if (!grant.p.unionid.empty()) j["unionid"] = grant.p.unionid;
      if (qq) j["errcode"] = 0;
      return Json(j);
    };
  };
  cs_.SetHandler("/sns/jscode2session", session(false));
  cs_.SetHandler("/qq/jscode2session", session(true));
  cs_.SetHandler("/h5/userinfo", [st](const ChannelRequest& r) {
    std::lock_guard lk(st->mu);
    auto it = st->h5.find(r.Query("token"));
    if (r.method != "POST") return ChannelReply{.status = 405};
    if (it == st->h5.end()) return Json({{"code", 401}, {"msg", "token invalid"}, {"data", nullptr}});
    return Json({{"code", 0}, {"msg", "ok"}, {"data", it->second}});
  });
}

void TencentSim::AddWechatApp(std::string appID, std::string secret) {
  std::lock_guard lk(st_->mu);
  st_->wechatApps[std::move(appID)] = std::move(secret);
}

std::string TencentSim::AddAppCode(const std::string& appID, Player p) {
  std::lock_guard lk(st_->mu);
  std::string code = "code" + RandomHex(8);
  st_->appCodes[code] = {appID, std::move(p), {}};
  return code;
}

void TencentSim::AddStandingAppCode(const std::string& appID, const std::string& code, Player p) {
  std::lock_guard lk(st_->mu);
  st_->appCodes[code] = {appID, std::move(p), {}, true};
}

TencentSim::MiniCode TencentSim::AddMiniCode(const std::string& appID, Player p) {
  std::lock_guard lk(st_->mu);
  MiniCode m{"js" + RandomHex(8), {}};
  std::string key(16, '\0');
  RAND_bytes(reinterpret_cast<unsigned char*>(key.data()), 16);
  m.sessionKey = Base64(key);
  st_->miniCodes[m.code] = {appID, std::move(p), m.sessionKey};
  return m;
}

void TencentSim::AddQQApp(std::string appID, std::string secret) {
  std::lock_guard lk(st_->mu);
  st_->qqApps[std::move(appID)] = std::move(secret);
}

TencentSim::MiniCode TencentSim::AddQQCode(const std::string& appID, Player p) {
  std::lock_guard lk(st_->mu);
  std::string key(16, '\0');
  RAND_bytes(reinterpret_cast<unsigned char*>(key.data()), 16);
  MiniCode m{"qq" + RandomHex(8), Base64(key)};
  st_->qqCodes[m.code] = {appID, std::move(p), m.sessionKey};
  return m;
}

void TencentSim::AddH5Token(std::string token, nlohmann::json data) {
  std::lock_guard lk(st_->mu);
  st_->h5[std::move(token)] = std::move(data);
}

std::pair<std::string, std::string> TencentSim::Seal(const std::string& plaintext,
                                                     const std::string& sessionKeyB64) {
  std::string key = UnBase64(sessionKeyB64);
  std::string iv(16, '\0');
  RAND_bytes(reinterpret_cast<unsigned char*>(iv.data()), 16);
  const EVP_CIPHER* c = key.size() == 32 ? EVP_aes_256_cbc() : key.size() == 24 ? EVP_aes_192_cbc() : EVP_aes_128_cbc();
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  std::string out(plaintext.size() + 16, '\0');
  int n1 = 0, n2 = 0;
  EVP_EncryptInit_ex(ctx, c, nullptr, reinterpret_cast<const unsigned char*>(key.data()),
                     reinterpret_cast<const unsigned char*>(iv.data()));
  EVP_EncryptUpdate(ctx, reinterpret_cast<unsigned char*>(out.data()), &n1,
                    reinterpret_cast<const unsigned char*>(plaintext.data()), static_cast<int>(plaintext.size()));
  EVP_EncryptFinal_ex(ctx, reinterpret_cast<unsigned char*>(out.data()) + n1, &n2);
  EVP_CIPHER_CTX_free(ctx);
  out.resize(static_cast<size_t>(n1 + n2));
  return {Base64(out), Base64(iv)};
}

std::string TencentSim::Oauth2Template() const {
  return URL("/sns/oauth2/access_token?appid=%s&secret=%s&code=%s&grant_type=authorization_code");
}
std::string TencentSim::UserInfoTemplate() const {
  return URL("/sns/userinfo?access_token=%s&openid=%s");
}
std::string TencentSim::JsCode2SessionTemplate() const {
  return URL("/sns/jscode2session?appid=%s&secret=%s&js_code=%s&grant_type=authorization_code");
}
std::string TencentSim::QQCode2SessionTemplate() const {
  return URL("/qq/jscode2session?appid=%s&secret=%s&js_code=%s&grant_type=authorization_code");
}
std::string TencentSim::H5UserInfoURL() const { return URL("/h5/userinfo"); }

}  // namespace testkit
