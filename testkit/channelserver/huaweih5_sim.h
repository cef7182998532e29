// Huawei's player-signature check service as the huaweih5, hwjos and hwquickgame verifiers
// meet it: a form whose cpSign is an RSA-SHA256 signature over the other pairs.
#pragma once

#include <string>

#include "testkit/channelserver/channelserver.h"

namespace testkit::sim {

struct HuaweiPlayerSim {
  std::string appId;      // expected "appId"
  std::string cpId;       // expected "cpId"
  std::string method;     // expected "method"
  std::string pubKey;     // bare base64 PKIX body the signature is checked with
  int rtnCode = 0;        // answered when everything checks out
  bool omitCode = false;  // answer {} instead
};

// Answers {"rtnCode": rtnCode} for a well-signed request, {"rtnCode": -1, ...} otherwise.
ChannelHandler MakeHuaweiPlayer(HuaweiPlayerSim s);

}  // namespace testkit::sim
