// Douyin's user-verification service as the douyin verifier meets it: a form signed with
// base64 HMAC-SHA1 over the sorted raw pairs.
#pragma once

#include <string>

#include "testkit/channelserver/channelserver.h"

namespace testkit::sim {

struct DouyinSim {
  std::string appId;  // decimal
  std::string secret;
  std::string token;  // the access token that is valid
  int code = 0;
  std::string data =
      R"({"sdk_open_id":"sdk-1","nickname":"dy","avatar_url":"http://a/dy.png","age_type":1})";
};

// {"code": code, "message", "data"}; code 2 for a bad signature, 3 for another token.
ChannelHandler MakeDouyin(DouyinSim s);

}  // namespace testkit::sim
