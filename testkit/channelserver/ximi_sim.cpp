#include "testkit/channelserver/ximi_sim.h"

#include <curl/curl.h>

#include <cstdlib>

namespace testkit::sim {

namespace {

// A query value escaped by libcurl (unreserved characters stay, the rest %XX).
std::string Escape(const std::string& s) {
  char* e = curl_easy_escape(nullptr, s.data(), static_cast<int>(s.size()));
  std::string out = e ? e : "";
  curl_free(e);
  return out;
}

ChannelReply Text(std::string body) {
  ChannelReply r;
  r.body = std::move(body);
  r.headers.push_back({"Content-Type", "text/plain"});
  return r;
}

}  // namespace

XimiService::XimiService(ChannelServer& cs, std::string oldPath, std::string newPath,
                         std::shared_ptr<const RsaKey> key)
    : key_(std::move(key)) {
  std::shared_ptr<State> st = st_;
  cs.SetHandler(newPath, [st](const ChannelRequest& r) -> ChannelReply {
    std::lock_guard lk(st->mu);
    if (!st->signs.count(r.Query("uid") + "/" + r.Query("chanelid") + "/" + r.Query("sign"))) {
      return Text("status=fail&result=sign+error");
    }
    auto u = st->users.find(std::strtoll(r.Query("uid").c_str(), nullptr, 10));
    if (u == st->users.end()) return Text("status=fail&result=no+user");
    return Text("status=ok&response=" + Escape(u->second.dump()));
  });
  cs.SetHandler(oldPath, [st](const ChannelRequest& r) -> ChannelReply {
    std::lock_guard lk(st->mu);
    auto req = nlohmann::json::parse(r.Query("data"), nullptr, false);
    if (!req.is_object() || !req.contains("Uid") || !req["Uid"].is_number_integer() ||
        !req.contains("Token") || !req["Token"].is_string()) {
      return ChannelReply::JSON(R"({"Retcode":1})");
    }
    int64_t uid = req["Uid"].get<int64_t>();
    auto t = st->tokens.find(uid);
    auto u = st->users.find(uid);
    if (t == st->tokens.end() || t->second != req["Token"].get<std::string>() ||
        u == st->users.end()) {
      return ChannelReply::JSON(R"({"Retcode":3})");
    }
    return ChannelReply::JSON(u->second.dump());
  });
}

std::string XimiService::IssueSign(int64_t chanelid, int64_t uid, const std::string& token) {
  nlohmann::ordered_json rec;
  rec["Chanelid"] = chanelid;
  rec["Uid"] = uid;
  rec["Token"] = token;
  std::string sign = Hex(key_->PrivateEncrypt(rec.dump()));
  std::lock_guard lk(st_->mu);
  st_->signs.insert(std::to_string(uid) + "/" + std::to_string(chanelid) + "/" + sign);
  st_->tokens[uid] = token;
  return sign;
}

void XimiService::SetUser(int64_t uid, nlohmann::json record) {
  std::lock_guard lk(st_->mu);
  st_->users[uid] = std::move(record);
}

}  // namespace testkit::sim
