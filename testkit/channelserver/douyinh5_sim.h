// Douyin's jscode2session as the douyinh5 verifier meets it: appid, secret, code and
// anonymous_code in the query.
#pragma once

#include <string>

#include "testkit/channelserver/channelserver.h"

namespace testkit::sim {

struct DouyinH5Sim {
  std::string appid;
  std::string secret;
  std::string code;              // the code that is valid
  std::string openid = "dyo-1";  // answered for it
  std::string sessionKey = "sk-should-not-leak";
};

// {"error":0,"session_key","openid"}; error 40001 for a wrong appid or secret, 40002 for
// another code.
ChannelHandler MakeDouyinH5(DouyinH5Sim s);

}  // namespace testkit::sim
