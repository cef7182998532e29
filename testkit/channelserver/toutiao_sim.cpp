// Toutiao user-check simulator.
#include "testkit/channelserver/toutiao_sim.h"

#include <nlohmann/json.hpp>

#include "testkit/channelserver/sim_sign.h"

namespace testkit::sim {

ChannelHandler MakeToutiao(ToutiaoSim s) {
  return [s](const ChannelRequest& r) {
    auto f = Flat(r.form);
    const bool ok =
        f["client_key"] == s.clientKey && f["access_token"] == s.token && !f["uid"].empty();
    nlohmann::json a = {{"message", s.message},
                        {"data",
                         {{"verify_result", ok ? 1 : 0},
                          {"error_code", ok ? 0 : 7},
                          {"description", ok ? "ok" : "bad token"}}}};
    return ChannelReply::JSON(a.dump());
  };
}

}  // namespace testkit::sim
