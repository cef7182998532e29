// jd pin-check simulator.
#include "testkit/channelserver/jdh5_sim.h"

#include "testkit/channelserver/sim_sign.h"

namespace testkit::sim {

ChannelHandler MakeJd(JdSim s) {
  return [s](const ChannelRequest& r) {
    const std::string uuid = r.Header("uuid");
    const std::string ts = r.Header("timestamp");
    const bool uuidOK = uuid.size() == s.venderId.size() + 32 && uuid.rfind(s.venderId, 0) == 0;
    const std::string author =
        HmacSha256Hex(r.Header("venderId") + uuid + ts + r.Header("version"), s.key);
    if (r.Header("venderId") != s.venderId || r.Header("version") != s.version || ts.size() != 14 ||
        !uuidOK || r.Header("author") != author || !r.json || !r.json->is_object()) {
      return ChannelReply::JSON(R"({"code":401,"msg":"auth"})");
    }
    const auto pin = r.json->find("userPin");
    if (pin == r.json->end() || !pin->is_string() || pin->get<std::string>() != s.pin) {
      return ChannelReply::JSON(R"({"code":404,"msg":"pin"})");
    }
    return ChannelReply::JSON(R"({"code":)" + std::to_string(s.code) + R"(,"msg":"m"})");
  };
}

}  // namespace testkit::sim
