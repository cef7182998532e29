// Xiaomi's web token check as the miweb verifier meets it: an MD5-signed form; the answer
// carries the player's profile.
#pragma once

#include <string>

#include "testkit/channelserver/channelserver.h"

namespace testkit::sim {

struct XiaomiWebSim {
  std::string appId;
  std::string gameId;
  std::string secretKey;
  std::string token;  // the token that is valid
  int code = 200;
  std::string data = R"({"uid":1001,"nickname":"mi","avatar":"http://a/mi.png","sex":0})";
};

// {"code": code, "msg": ..., "data": data}; code 1520 for another token, 401 for a bad sign.
ChannelHandler MakeXiaomiWeb(XiaomiWebSim s);

}  // namespace testkit::sim
