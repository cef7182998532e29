// Simulator of Samsung's token-info endpoint: it finds the application by the appId query
// value, checks with its own OpenSSL calls the RSA-MD5 signature of
// "appid=<channel app id>&token=<token>" under the application's public key, and answers
// the token's user as a JSON text inside "data".
//
//   code "0" the user; "1001" unknown app; "1002" bad signature; "1003" unknown token.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "testkit/channelserver/channelserver.h"
#include "testkit/channelserver/rsa_key.h"

namespace testkit::sim {

class SamsangService {
 public:
  // Query names of the request: appId, token, sign.
  SamsangService(ChannelServer& cs, std::string path);
  // The application the request's appId names: its id at the channel and its key pair.
  void AddApp(uint32_t appIdParam, std::string channelAppID, std::shared_ptr<const RsaKey> key);
  void AddToken(const std::string& token, int64_t uid, std::string nickname);

 private:
  struct App {
    std::string channelAppID;
    std::shared_ptr<const RsaKey> key;
  };
  struct User {
    int64_t uid;
    std::string nickname;
  };
  struct State {
    std::mutex mu;
    std::map<std::string, App> apps;
    std::map<std::string, User> tokens;
  };
  std::shared_ptr<State> st_ = std::make_shared<State>();
};

}  // namespace testkit::sim
