// jl user-information simulator.
#include "testkit/channelserver/jl_sim.h"

#include <nlohmann/json.hpp>

#include "testkit/channelserver/sim_sign.h"

namespace testkit::sim {

ChannelHandler MakeJl(JlSim s) {
  return [s](const ChannelRequest& r) {
    auto f = Flat(r.form);
    auto signed_ = f;
    signed_.erase("sign");
    signed_["appkey"] = s.appKey;
    nlohmann::json a;
    if (r.form.count("appkey") || f["thirdid"] != s.thirdId ||
        f["sign"] != Md5Hex(CanonicalRaw(signed_))) {
      a = {{"status", 0}, {"errorcode", "sign"}, {"errorinfo", "sign error"}};
    } else {
      a = {
          {"status", s.status},  {"randstr", f["randstr"]}, {"errorcode", s.status == 1 ? "" : "e"},
          {"errorinfo", "info"}, {"uid", f["uid"]},         {"name", s.name},
          {"avatar", s.avatar},  {"gender", s.gender}};
    }
    return ChannelReply::JSON(a.dump());
  };
}

}  // namespace testkit::sim
