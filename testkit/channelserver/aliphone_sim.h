// Simulator of the cloud phone-number service's GetMobile operation: it recomputes the
// request's HMAC-SHA1 signature (RPC style, version 1.0) under the access key secret and
// answers the number behind a known access token.
#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "testkit/channelserver/channelserver.h"

namespace testkit::sim {

class PhoneNumberService {
 public:
  PhoneNumberService(ChannelServer& cs, std::string path, std::string keyID, std::string secret);
  void AddToken(const std::string& accessToken, std::string mobile);

 private:
  struct State {
    std::mutex mu;
    std::map<std::string, std::string> tokens;
  };
  std::shared_ptr<State> st_ = std::make_shared<State>();
};

}  // namespace testkit::sim
