// Baidu's login-state service as the baidu (form) and baidunet (query, base64 content)
// verifiers meet it: an MD5-signed request and an MD5-signed answer.
#pragma once

#include <string>

#include "testkit/channelserver/channelserver.h"

namespace testkit::sim {

struct BaiduSim {
  std::string id;
  std::string secret;
  std::string token;    // the access token that is valid
  bool net = false;     // baidunet
  std::string content;  // JSON of the content; default {"UID":"<uid>"}
  std::string uid = "u1";
  std::string resultCode = "1";
  bool badAnswerSign = false;  // sign the answer with a wrong secret
};

// ResultCode "0" for a bad request signature or token; else resultCode with the content
// (baidu: query-escaped JSON; baidunet: query-escaped base64 without "=" fill).
ChannelHandler MakeBaidu(BaiduSim s);

}  // namespace testkit::sim
