// Xiaomi session check simulator.
#include "testkit/channelserver/xiaomi_sim.h"

#include "testkit/channelserver/sim_sign.h"

namespace testkit::sim {

ChannelHandler MakeXiaomiSession(XiaomiSessionSim s) {
  return [s](const ChannelRequest& r) {
    auto p = Flat(s.form ? r.form : r.queryValues);
    const std::string text =
        CanonicalEscaped({{"appId", p["appId"]}, {"session", p["session"]}, {"uid", p["uid"]}}, {});
    if (p["appId"] != s.appId || p["signature"] != HmacSha1Hex(text, s.secret)) {
      return ChannelReply::JSON(R"({"errcode":1525,"errMsg":"signature error"})");
    }
    return ChannelReply::JSON(R"({"errcode":)" + std::to_string(s.errcode) + R"(,"errMsg":"m"})");
  };
}

}  // namespace testkit::sim
