// Simulators of the Tencent login services, written from their published behaviour and
// independent of the verifiers: WeChat's OAuth2 access-token, user-info and mini-game
// code-to-session endpoints, QQ's mini-game code-to-session endpoint and an H5 user-info
// service. Codes are single-use; tokens and session keys are random per exchange.
//
//   testkit::TencentSim sim(cs);
//   sim.AddWechatApp("wxapp1", secret);
//   std::string code = sim.AddAppCode("wxapp1", {.openid = "o1", .unionid = "u1"});
//   section: oauth2_url: sim.Oauth2Template() ...
#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <utility>

#include "testkit/channelserver/channelserver.h"

namespace testkit {

class TencentSim {
 public:
  struct Player {
    std::string openid, unionid, nickname, headimgurl;
    int sex = 1;
  };
  struct MiniCode {
    std::string code;
    std::string sessionKey;  // base64, as the session reply carries it
  };

  // https: the templates name the server's HTTPS side (else its HTTP side, for a brisend
  // process that trusts only the system's certificate authorities).
  explicit TencentSim(ChannelServer& cs, bool https = true);
  // (Re)installs the simulator's handlers, e.g. after a test scripted one of its paths.
  void Install();

  void AddWechatApp(std::string appID, std::string secret);
  std::string AddAppCode(const std::string& appID, Player p);
  // A code that stays valid for every exchange (the local platform's demo login).
  void AddStandingAppCode(const std::string& appID, const std::string& code, Player p);
  MiniCode AddMiniCode(const std::string& appID, Player p);
  void AddQQApp(std::string appID, std::string secret);
  MiniCode AddQQCode(const std::string& appID, Player p);
  // The H5 service answers data for this token.
  void AddH5Token(std::string token, nlohmann::json data);

  // Seals a player-data plaintext the way the mini-game SDKs hand it to clients: AES-CBC with
  // PKCS#7 padding under the base64 session key and a fresh iv; both results base64.
  static std::pair<std::string, std::string> Seal(const std::string& plaintext,
                                                  const std::string& sessionKeyB64);

  std::string Oauth2Template() const;
  std::string UserInfoTemplate() const;
  std::string JsCode2SessionTemplate() const;
  std::string QQCode2SessionTemplate() const;
  std::string H5UserInfoURL() const;

 private:
  struct State;
  std::string URL(std::string_view pathAndQuery) const;
  ChannelServer& cs_;
  bool https_;
  std::shared_ptr<State> st_;
};

}  // namespace testkit
