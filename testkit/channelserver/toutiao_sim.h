// Toutiao's user check as the toutiao verifier meets it: client_key, access_token and uid
// in a form.
#pragma once

#include <string>

#include "testkit/channelserver/channelserver.h"

namespace testkit::sim {

struct ToutiaoSim {
  std::string clientKey;
  std::string token;  // the token that is valid
  std::string message = "success";
};

// {"message", "data": {"verify_result", "error_code", "description"}}: verify_result 1 for
// the client key and token, else 0.
ChannelHandler MakeToutiao(ToutiaoSim s);

}  // namespace testkit::sim
