#include "testkit/channelserver/qp_sim.h"

#include "testkit/channelserver/sim_digest.h"


namespace testkit::sim {

QPService::QPService(ChannelServer& cs, Kind kind, std::string path, std::string identity, std::string secret) {
  auto st = st_;
  cs.SetHandler(path, [st, kind, path, identity, secret](const ChannelRequest& r) {
    const bool dd = kind == Kind::Dd;
    auto fail = [dd](int code, const char* msg) {
      nlohmann::json j = dd ? nlohmann::json{{"errCode", code}, {"errDesc", msg}}
                            : nlohmann::json{{"code", code}, {"msg", msg}};
      return ChannelReply::JSON(j.dump());
    };
    if (r.method != "GET") return fail(405, "method");
    const std::string idHeader = dd ? "X-QP-AppKey" : "X-QP-AppId";
    if (r.Header(idHeader) != identity) return fail(1000, "unknown app");
    // Headers in ascending name order, as signed.
    std::map<std::string, std::string> signedHeaders = {
        {idHeader, r.Header(idHeader)}, {"X-QP-Nonce", r.Header("X-QP-Nonce")},
        {"X-QP-Timestamp", r.Header("X-QP-Timestamp")}};
    std::string text = "GET";
    for (auto& [k, v] : signedHeaders) text += k + ":" + v;
    text += (dd ? std::string("/index.php") : path) + "?" + r.query + secret;
    if (r.Header("X-QP-Signature") != Md5Hex(text, dd)) return fail(1001, "sign error");
    if (dd && r.Query("action") != "platform.userinfo") return fail(1003, "bad action");
    const std::string openID = r.Query("openId");
    std::lock_guard lk(st->mu);
    auto it = st->players.find(openID);
    if (it == st->players.end() || it->second.token != r.Query("accessToken")) return fail(1002, "token invalid");
    const QPPlayer& p = it->second;
    nlohmann::json data = {{"openId", p.answeredOpenID.empty() ? openID : p.answeredOpenID},
                           {"nickName", p.nick}, {"headImgUrl", p.head}, {"sex", p.sex}};
    nlohmann::json j = dd ? nlohmann::json{{"errCode", 0}, {"data", data}}
                          : nlohmann::json{{"code", 0}, {"msg", "ok"}, {"data", data}};
    return ChannelReply::JSON(j.dump());
  });
}

void QPService::AddPlayer(const std::string& openID, QPPlayer p) {
  std::lock_guard lk(st_->mu);
  st_->players[openID] = std::move(p);
}

}  // namespace testkit::sim
