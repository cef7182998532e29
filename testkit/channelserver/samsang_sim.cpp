#include "testkit/channelserver/samsang_sim.h"

#include <openssl/evp.h>

namespace testkit::sim {

namespace {

std::vector<uint8_t> Unbase64(const std::string& s) {
  std::vector<uint8_t> out(s.size() / 4 * 3 + 3);
  int n = EVP_DecodeBlock(out.data(), reinterpret_cast<const unsigned char*>(s.data()),
                          static_cast<int>(s.size()));
  if (n < 0 || s.size() % 4 != 0) return {};
  size_t len = static_cast<size_t>(n);
  if (!s.empty() && s.back() == '=') --len;
  if (s.size() > 1 && s[s.size() - 2] == '=') --len;
  out.resize(len);
  return out;
}

ChannelReply Answer(const std::string& code, const std::string& msg, const std::string& data = "") {
  nlohmann::json j{{"code", code}, {"msg", msg}, {"data", data}, {"sign", "unchecked"}};
  return ChannelReply::JSON(j.dump());
}

}  // namespace

SamsangService::SamsangService(ChannelServer& cs, std::string path) {
  std::shared_ptr<State> st = st_;
  cs.SetHandler(path, [st](const ChannelRequest& r) -> ChannelReply {
    std::lock_guard lk(st->mu);
    auto app = st->apps.find(r.Query("appId"));
    if (app == st->apps.end()) return Answer("1001", "app not found");
    const std::string token = r.Query("token");
    const std::string signed_text = "appid=" + app->second.channelAppID + "&token=" + token;
    if (!app->second.key->Verify(signed_text, Unbase64(r.Query("sign")), "MD5")) {
      return Answer("1002", "sign error");
    }
    auto u = st->tokens.find(token);
    if (u == st->tokens.end()) return Answer("1003", "token invalid");
    nlohmann::json data{{"uid", u->second.uid},
                        {"loginname", "login"},
                        {"nickname", u->second.nickname},
                        {"rnastatus", 1}};
    return Answer("0", "ok", data.dump());
  });
}

void SamsangService::AddApp(uint32_t appIdParam, std::string channelAppID,
                            std::shared_ptr<const RsaKey> key) {
  std::lock_guard lk(st_->mu);
  st_->apps[std::to_string(appIdParam)] = App{std::move(channelAppID), std::move(key)};
}

void SamsangService::AddToken(const std::string& token, int64_t uid, std::string nickname) {
  std::lock_guard lk(st_->mu);
  st_->tokens[token] = User{uid, std::move(nickname)};
}

}  // namespace testkit::sim
