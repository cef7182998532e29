// Meizu's session check as the meizu verifier meets it: a form MD5-signed over the escaped
// canonical pairs followed by ":" and the secret.
#pragma once

#include <string>

#include "testkit/channelserver/channelserver.h"

namespace testkit::sim {

struct MeizuSim {
  std::string appId;
  std::string secret;
  std::string session;  // the session that is valid
  int code = 200;
};

// {"code", "message"}; 198005 for a bad signature, 198006 for another session.
ChannelHandler MakeMeizu(MeizuSim s);

}  // namespace testkit::sim
