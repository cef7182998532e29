// A jl game's user-information service as the jl verifier meets it: a form MD5-signed over
// the sorted raw pairs with the app key, which itself is never sent.
#pragma once

#include <string>

#include "testkit/channelserver/channelserver.h"

namespace testkit::sim {

struct JlSim {
  std::string appKey;
  std::string thirdId;
  int status = 1;
  std::string name = "jl";
  std::string avatar = "http://a/jl.png";
  int gender = 1;
};

// {"status", "errorcode", "errorinfo", "uid", "name", "avatar", "gender"}; status 0 with
// errorcode "sign" for a bad signature or a request that carries the app key.
ChannelHandler MakeJl(JlSim s);

}  // namespace testkit::sim
