// Simulator of the game-center user-information service of the kayou, laiyouxi and letu
// channels: it checks the fixed pairs, recomputes the MD5 sign of the kayou and laiyouxi
// forms, and answers the profile of a known player (status 0), else a non-zero status.
#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "testkit/channelserver/channelserver.h"

namespace testkit::sim {

struct GameCenterPlayer {
  std::string token;  // laiyouxi and letu
  std::string nick, head;
  int64_t sex = 1;
};

class GameCenter {
 public:
  enum class Kind { Kayou, Laiyouxi, Letu };
  // appID and secret: what the service knows of the application (letu: appID 200002).
  GameCenter(ChannelServer& cs, Kind kind, std::string path, std::string appID, std::string secret = "");
  void AddPlayer(const std::string& openID, GameCenterPlayer p);

 private:
  struct State {
    std::mutex mu;
    std::map<std::string, GameCenterPlayer> players;
  };
  std::shared_ptr<State> st_ = std::make_shared<State>();
};

}  // namespace testkit::sim
