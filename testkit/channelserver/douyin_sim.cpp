// Douyin user-verification simulator.
#include "testkit/channelserver/douyin_sim.h"

#include "testkit/channelserver/sim_sign.h"

namespace testkit::sim {

ChannelHandler MakeDouyin(DouyinSim s) {
  return [s](const ChannelRequest& r) {
    auto f = Flat(r.form);
    const std::string text = CanonicalRaw(f, {"sign"});
    if (f["app_id"] != s.appId || f["ts"].empty() || f["sign"] != HmacSha1Base64(text, s.secret)) {
      return ChannelReply::JSON(R"({"code":2,"message":"sign error"})");
    }
    if (f["access_token"] != s.token) return ChannelReply::JSON(R"({"code":3,"message":"token"})");
    return ChannelReply::JSON(R"({"code":)" + std::to_string(s.code) +
                              R"(,"message":"m","log_id":"l","data":)" + s.data + "}");
  };
}

}  // namespace testkit::sim
