#include "testkit/channelserver/gamecenter_sim.h"

#include "testkit/channelserver/sim_digest.h"

namespace testkit::sim {

GameCenter::GameCenter(ChannelServer& cs, Kind kind, std::string path, std::string appID, std::string secret) {
  auto st = st_;
  cs.SetHandler(path, [st, kind, appID, secret](const ChannelRequest& r) {
    auto status = [](int s) { return ChannelReply::JSON(nlohmann::json{{"status", s}, {"msg", "refused"}}.dump()); };
    const bool get = kind == Kind::Letu;
    if (r.method != (get ? "GET" : "POST")) return ChannelReply{.status = 405};
    auto v = [&](const char* name) { return get ? r.Query(name) : r.Form(name); };
    if (v("com") != "1001" || v("task") != "1" || v("appid") != appID || v("tnow").empty()) return status(2);
    const std::string openid = v("openid");
    if (kind == Kind::Kayou && v("sign") != Md5Hex(appID + "1001" + openid + "1" + v("tnow"))) return status(3);
    if (kind == Kind::Laiyouxi &&
        v("sign") != Md5Hex(appID + "1001" + openid + "1" + v("tnow") + v("token") + secret))
      return status(3);
    std::lock_guard lk(st->mu);
    auto it = st->players.find(openid);
    if (it == st->players.end() || (kind != Kind::Kayou && it->second.token != v("token"))) return status(7);
    const GameCenterPlayer& p = it->second;
    nlohmann::json j = {{"status", 0},
                        {"msg", "ok"},
                        {"data", {{"nick", p.nick}, {"head", p.head}, {"sex", p.sex}}}};
    return ChannelReply::JSON(j.dump());
  });
}

void GameCenter::AddPlayer(const std::string& openID, GameCenterPlayer p) {
  std::lock_guard lk(st_->mu);
  st_->players[openID] = std::move(p);
}

}  // namespace testkit::sim
