// Xiaomi's session check as the xiaomi and gold verifiers (query) and mih5 (form) meet it:
// appId, session, uid and an HMAC-SHA1 hex signature over them.
#pragma once

#include <string>

#include "testkit/channelserver/channelserver.h"

namespace testkit::sim {

struct XiaomiSessionSim {
  std::string appId;
  std::string secret;
  bool form = false;  // mih5: parameters in a form body, else in the query
  int errcode = 200;  // answered for a well-signed request
};

// {"errcode": errcode, "errMsg": ...}; errcode 1525 for a bad signature or application.
ChannelHandler MakeXiaomiSession(XiaomiSessionSim s);

}  // namespace testkit::sim
