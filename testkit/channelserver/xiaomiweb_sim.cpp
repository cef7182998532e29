// Xiaomi web token check simulator.
#include "testkit/channelserver/xiaomiweb_sim.h"

#include "testkit/channelserver/sim_sign.h"

namespace testkit::sim {

ChannelHandler MakeXiaomiWeb(XiaomiWebSim s) {
  return [s](const ChannelRequest& r) {
    auto f = Flat(r.form);
    const std::string text = CanonicalEscaped({{"appId", f["appId"]},
                                               {"gameId", f["gameId"]},
                                               {"timestamp", f["timestamp"]},
                                               {"token", f["token"]}},
                                              {});
    const std::string& ts = f["timestamp"];
    if (f["appId"] != s.appId || f["gameId"] != s.gameId || ts.size() < 4 ||
        ts.substr(ts.size() - 3) != "000" || f["sign"] != Md5Hex(text + "&" + s.secretKey)) {
      return ChannelReply::JSON(R"({"code":401,"msg":"sign error"})");
    }
    if (f["token"] != s.token) return ChannelReply::JSON(R"({"code":1520,"msg":"token expired"})");
    return ChannelReply::JSON(R"({"code":)" + std::to_string(s.code) + R"(,"msg":"ok","data":)" +
                              s.data + "}");
  };
}

}  // namespace testkit::sim
