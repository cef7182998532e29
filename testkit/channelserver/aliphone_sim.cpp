#include "testkit/channelserver/aliphone_sim.h"

#include "testkit/channelserver/sim_digest.h"

namespace testkit::sim {

namespace {

ChannelReply Answer(const std::string& code, const std::string& msg, const std::string& mobile = "") {
  nlohmann::json j = {{"RequestId", "req-" + code}, {"Code", code}, {"Message", msg}};
  if (!mobile.empty()) j["GetMobileResultDTO"] = {{"Mobile", mobile}};
  return ChannelReply::JSON(j.dump());
}

}  // namespace

PhoneNumberService::PhoneNumberService(ChannelServer& cs, std::string path, std::string keyID, std::string secret) {
  auto st = st_;
  cs.SetHandler(path, [st, keyID, secret](const ChannelRequest& r) {
    if (r.method != "GET") return Answer("InvalidMethod", "GET only");
    std::string canonical;
    for (const auto& [k, vs] : r.queryValues) {  // std::map: sorted by name
      if (k == "Signature" || vs.empty()) continue;
      if (!canonical.empty()) canonical += '&';
      canonical += PercentEncode(k, false) + "=" + PercentEncode(vs.front(), false);
    }
    const std::string want = HmacSha1Base64("GET&%2F&" + PercentEncode(canonical, false), secret + "&");
    if (r.Query("Signature") != want) return Answer("SignatureDoesNotMatch", "signature mismatch");
    if (r.Query("AccessKeyId") != keyID) return Answer("InvalidAccessKeyId.NotFound", "no such key");
    if (r.Query("Action") != "GetMobile" || r.Query("Version") != "2017-05-25" || r.Query("Format") != "JSON" ||
        r.Query("SignatureVersion") != "1.0" || r.Query("SignatureNonce").empty() || r.Query("Timestamp").empty())
      return Answer("MissingParameter", "common parameters");
    std::lock_guard lk(st->mu);
    auto it = st->tokens.find(r.Query("AccessToken"));
    if (it == st->tokens.end()) return Answer("isv.MOBILE_NUMBER_ILLEGAL", "token invalid");
    return Answer("OK", "OK", it->second);
  });
}

void PhoneNumberService::AddToken(const std::string& accessToken, std::string mobile) {
  std::lock_guard lk(st_->mu);
  st_->tokens[accessToken] = std::move(mobile);
}

}  // namespace testkit::sim
