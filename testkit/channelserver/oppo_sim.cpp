#include "testkit/channelserver/oppo_sim.h"

#include "testkit/channelserver/sim_digest.h"

namespace testkit::sim {

namespace {

// The value of name in an "a=1&b=2&" text.
std::string Pair(const std::string& text, const std::string& name) {
  std::string needle = name + "=";
  size_t at = 0;
  while ((at = text.find(needle, at)) != std::string::npos) {
    if (at == 0 || text[at - 1] == '&') {
      size_t end = text.find('&', at);
      return text.substr(at + needle.size(), end - at - needle.size());
    }
    ++at;
  }
  return {};
}

ChannelReply Code(const std::string& code) {
  return ChannelReply::JSON(nlohmann::json{{"resultCode", code}, {"resultMsg", "refused"}}.dump());
}

}  // namespace

OppoService::OppoService(ChannelServer& cs, std::string path, std::string key, std::string secret) {
  auto st = st_;
  cs.SetHandler(path, [st, key, secret](const ChannelRequest& r) {
    const std::string base = r.Header("Param");
    if (Pair(base, "oauthConsumerKey") != key) return Code("1001");
    if (base.empty() || base.back() != '&' || Pair(base, "oauthSignatureMethod") != "HMAC-SHA1") return Code("1002");
    if (r.Header("Oauthsignature") != PercentEncode(HmacSha1Base64(base, secret + "&"), true)) return Code("1003");
    const std::string ts = Pair(base, "oauthTimestamp");
    if (ts.size() < 4 || ts.substr(ts.size() - 3) != "000") return Code("1004");
    // The token of the signed text is the escaped one; the query carries the same text.
    const std::string token = Pair(base, "oauthToken");
    if (PercentEncode(r.Query("token"), true) != token) return Code("1005");
    std::lock_guard lk(st->mu);
    auto it = st->sessions.find(r.Query("fileId"));
    if (it == st->sessions.end() || it->second.first != token) return Code("1006");
    return ChannelReply::JSON(
        nlohmann::json{{"resultCode", "200"}, {"resultMsg", "ok"}, {"userName", it->second.second}}.dump());
  });
}

void OppoService::AddSession(const std::string& ssoid, const std::string& token, std::string userName) {
  std::lock_guard lk(st_->mu);
  st_->sessions[ssoid] = {token, std::move(userName)};
}

OppoMiniService::OppoMiniService(ChannelServer& cs, std::string path, std::string pkg, std::string key,
                                 std::string secret) {
  auto st = st_;
  cs.SetHandler(path, [st, pkg, key, secret](const ChannelRequest& r) {
    auto fail = [](int code) { return ChannelReply::JSON(nlohmann::json{{"errCode", code}, {"errMsg", "bad"}}.dump()); };
    if (r.Query("pkgName") != pkg || r.Query("version") != "1.0.0") return fail(1001);
    std::string text = "appKey=" + key + "&appSecret=" + secret + "&pkgName=" + pkg +
                       "&timeStamp=" + r.Query("timeStamp") + "&token=" + r.Query("token");
    if (r.Query("sign") != Md5Hex(text, true)) return fail(1002);
    std::lock_guard lk(st->mu);
    auto it = st->tokens.find(r.Query("token"));
    if (it == st->tokens.end()) return fail(1003);
    return ChannelReply::JSON(nlohmann::json{{"errCode", 200}, {"errMsg", "ok"}, {"userInfo", it->second}}.dump());
  });
}

void OppoMiniService::AddToken(const std::string& token, nlohmann::json userInfo) {
  std::lock_guard lk(st_->mu);
  st_->tokens[token] = std::move(userInfo);
}

}  // namespace testkit::sim
