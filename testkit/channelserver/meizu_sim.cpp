// Meizu session-check simulator.
#include "testkit/channelserver/meizu_sim.h"

#include "testkit/channelserver/sim_sign.h"

namespace testkit::sim {

ChannelHandler MakeMeizu(MeizuSim s) {
  return [s](const ChannelRequest& r) {
    auto f = Flat(r.form);
    const std::string text = CanonicalEscaped(f, {"sign", "sign_type"});
    if (f["app_id"] != s.appId || f["sign_type"] != "md5" ||
        f["sign"] != Md5Hex(text + ":" + s.secret)) {
      return ChannelReply::JSON(R"({"code":198005,"message":"sign error"})");
    }
    if (f["session_id"] != s.session)
      return ChannelReply::JSON(R"({"code":198006,"message":"session"})");
    return ChannelReply::JSON(R"({"code":)" + std::to_string(s.code) + R"(,"message":"ok"})");
  };
}

}  // namespace testkit::sim
