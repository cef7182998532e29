// The chigua platform's check as the chigua verifier meets it: a form signed with the hex
// of the hex MD5 of the sorted raw pairs followed by the app key.
#pragma once

#include <string>

#include "testkit/channelserver/channelserver.h"

namespace testkit::sim {

struct ChiguaSim {
  std::string appId;
  std::string appKey;
  std::string token;  // the token that is valid
  std::string resultCode = "200";
};

// {"resultCode": "...", "message"}; "401" for a bad signature, "403" for another token.
ChannelHandler MakeChigua(ChiguaSim s);

}  // namespace testkit::sim
