// vivo's login check as the vivo verifier meets it: the token in the query as opentoken.
#pragma once

#include <string>

#include "testkit/channelserver/channelserver.h"

namespace testkit::sim {

struct VivoSim {
  std::string token;  // the token that is valid
  std::string openid = "vo-1";
  int retcode = 0;
};

// {"retcode", "data": {"success", "openid"}}; retcode 20002 for another token.
ChannelHandler MakeVivo(VivoSim s);

}  // namespace testkit::sim
