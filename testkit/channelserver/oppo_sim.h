// Simulators of OPPO's user-info endpoints. The app endpoint recomputes the HMAC-SHA1
// signature of the "Param" header under the consumer secret and checks the token in the
// header against the query; the mini-game endpoint recomputes the MD5 sign of its query.
#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "testkit/channelserver/channelserver.h"

namespace testkit::sim {

class OppoService {
 public:
  OppoService(ChannelServer& cs, std::string path, std::string key, std::string secret);
  // A valid (ssoid, escaped token) pair and the user name the answer gives.
  void AddSession(const std::string& ssoid, const std::string& token, std::string userName);

 private:
  struct State {
    std::mutex mu;
    std::map<std::string, std::pair<std::string, std::string>> sessions;
  };
  std::shared_ptr<State> st_ = std::make_shared<State>();
};

class OppoMiniService {
 public:
  OppoMiniService(ChannelServer& cs, std::string path, std::string pkg, std::string key, std::string secret);
  void AddToken(const std::string& token, nlohmann::json userInfo);

 private:
  struct State {
    std::mutex mu;
    std::map<std::string, nlohmann::json> tokens;
  };
  std::shared_ptr<State> st_ = std::make_shared<State>();
};

}  // namespace testkit::sim
