// Baidu login-state simulator.
#include "testkit/channelserver/baidu_sim.h"

#include <nlohmann/json.hpp>

#include "testkit/channelserver/sim_sign.h"

namespace testkit::sim {

ChannelHandler MakeBaidu(BaiduSim s) {
  return [s](const ChannelRequest& r) {
    auto p = Flat(s.net ? r.queryValues : r.form);
    nlohmann::json a;
    if (p["AppID"] != s.id || p["Sign"] != Md5Hex(s.id + p["AccessToken"] + s.secret) ||
        p["AccessToken"] != s.token) {
      a = {{"ResultCode", "0"}, {"ResultMsg", "bad request"}, {"Sign", ""}, {"Content", ""}};
      return ChannelReply::JSON(a.dump());
    }
    const std::string json = s.content.empty() ? R"({"UID":")" + s.uid + R"("})" : s.content;
    std::string content;
    if (s.net) {
      std::string b = Base64(json);
      while (!b.empty() && b.back() == '=') b.pop_back();
      content = PercentEncode(b, true);
    } else {
      content = PercentEncode(json, true);
    }
    const std::string secret = s.badAnswerSign ? s.secret + "x" : s.secret;
    a = {{"ResultCode", s.resultCode},
         {"ResultMsg", "msg " + s.resultCode},
         {"Content", content},
         {"Sign", Md5Hex(s.id + s.resultCode + content + secret)},
         {"AppID", s.id}};
    return ChannelReply::JSON(a.dump());
  };
}

}  // namespace testkit::sim
