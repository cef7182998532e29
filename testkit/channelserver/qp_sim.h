// Simulator of the "X-QP-" signed user-info services of the dd and h5 channels: it
// recomputes the MD5 signature over the method, the X-QP- headers in name order, the request
// path with its raw query and the secret, and answers the player of a known open ID and
// token.
#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "testkit/channelserver/channelserver.h"

namespace testkit::sim {

struct QPPlayer {
  std::string token, nick, head;
  int64_t sex = 1;
  std::string answeredOpenID;  // h5: the open ID the answer names ("" = the requested one)
};

class QPService {
 public:
  enum class Kind { Dd, H5 };
  // Installs the handler on path; identity is the X-QP-AppKey (dd) or X-QP-AppId (h5) value.
  QPService(ChannelServer& cs, Kind kind, std::string path, std::string identity, std::string secret);
  void AddPlayer(const std::string& openID, QPPlayer p);

 private:
  struct State {
    std::mutex mu;
    std::map<std::string, QPPlayer> players;
  };
  std::shared_ptr<State> st_ = std::make_shared<State>();
};

}  // namespace testkit::sim
