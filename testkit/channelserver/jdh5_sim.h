// jd's pin check as the jd verifier meets it: a JSON body {"userPin"} with headers signed
// by HMAC-SHA256 (author) over venderId, uuid, timestamp and version.
#pragma once

#include <string>

#include "testkit/channelserver/channelserver.h"

namespace testkit::sim {

struct JdSim {
  std::string venderId;
  std::string version;
  std::string key;
  std::string pin;  // the pin that is valid
  int code = 200;
};

// {"code", "msg"}; code 401 for a bad author header or uuid, 404 for another pin.
ChannelHandler MakeJd(JdSim s);

}  // namespace testkit::sim
