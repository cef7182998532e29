// Huawei player-signature check simulator.
#include "testkit/channelserver/huaweih5_sim.h"

#include <algorithm>

#include "testkit/channelserver/sim_sign.h"

namespace testkit::sim {

ChannelHandler MakeHuaweiPlayer(HuaweiPlayerSim s) {
  // The signing string turns spaces into "+" before escaping, so Huawei reads a "+" there.
  for (std::string* v : {&s.appId, &s.cpId, &s.method})
    std::replace(v->begin(), v->end(), ' ', '+');
  return [s](const ChannelRequest& r) {
    auto f = Flat(r.form);
    const std::string sig = f["cpSign"];
    const std::string text = CanonicalEscaped(f, {"sign", "encode", "v", "cpSign"});
    if (r.method != "POST" || f["appId"] != s.appId || f["cpId"] != s.cpId ||
        f["method"] != s.method || !RsaSha256Verify(s.pubKey, text, sig)) {
      return ChannelReply::JSON(R"({"rtnCode":-1,"errMsg":"sign error"})");
    }
    if (s.omitCode) return ChannelReply::JSON("{}");
    return ChannelReply::JSON(R"({"rtnCode":)" + std::to_string(s.rtnCode) + "}");
  };
}

}  // namespace testkit::sim
