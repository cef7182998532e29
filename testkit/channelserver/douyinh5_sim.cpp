// Douyin jscode2session simulator.
#include "testkit/channelserver/douyinh5_sim.h"

#include <nlohmann/json.hpp>

namespace testkit::sim {

ChannelHandler MakeDouyinH5(DouyinH5Sim s) {
  return [s](const ChannelRequest& r) {
    if (r.Query("appid") != s.appid || r.Query("secret") != s.secret ||
        !r.HasQuery("anonymous_code")) {
      return ChannelReply::JSON(R"({"error":40001,"errmsg":"bad app"})");
    }
    if (r.Query("code") != s.code)
      return ChannelReply::JSON(R"({"error":40002,"errmsg":"bad code"})");
    nlohmann::json a = {{"error", 0},
                        {"session_key", s.sessionKey},
                        {"openid", s.openid},
                        {"anonymous_openid", ""}};
    return ChannelReply::JSON(a.dump());
  };
}

}  // namespace testkit::sim
