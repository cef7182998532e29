// vivo login-check simulator.
#include "testkit/channelserver/vivo_sim.h"

#include <nlohmann/json.hpp>

namespace testkit::sim {

ChannelHandler MakeVivo(VivoSim s) {
  return [s](const ChannelRequest& r) {
    nlohmann::json a;
    if (r.method != "POST" || r.Query("opentoken") != s.token) {
      a = {{"retcode", 20002}, {"data", {{"success", false}}}};
    } else {
      a = {{"retcode", s.retcode}, {"data", {{"success", true}, {"openid", s.openid}}}};
    }
    return ChannelReply::JSON(a.dump());
  };
}

}  // namespace testkit::sim
