// chigua check simulator.
#include "testkit/channelserver/chigua_sim.h"

#include <nlohmann/json.hpp>

#include "testkit/channelserver/sim_sign.h"

namespace testkit::sim {
namespace {

std::string HexOf(std::string_view s) {
  static const char d[] = "0123456789abcdef";
  std::string out;
  for (unsigned char c : s) {
    out += d[c >> 4];
    out += d[c & 15];
  }
  return out;
}

}  // namespace

ChannelHandler MakeChigua(ChiguaSim s) {
  return [s](const ChannelRequest& r) {
    auto f = Flat(r.form);
    const std::string want = HexOf(Md5Hex(CanonicalRaw(f, {"sign"}) + s.appKey));
    std::string code = s.resultCode;
    if (f["appId"] != s.appId || f["version"] != "v1.0.1" || f["sign"] != want) {
      code = "401";
    } else if (f["token"] != s.token) {
      code = "403";
    }
    nlohmann::json a = {{"resultCode", code}, {"message", "m" + code}};
    return ChannelReply::JSON(a.dump());
  };
}

}  // namespace testkit::sim
