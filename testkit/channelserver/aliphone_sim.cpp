#include "testkit/channelserver/aliphone_sim.h"

#include <openssl/evp.h>
#include <openssl/hmac.h>

namespace testkit::sim {

namespace {

std::string Enc(const std::string& s) {
  static const char* kHex = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : s) {
    if (std::isalnum(c) || c == '-' || c == '_' || c == '.' || c == '~') {
      out.push_back(static_cast<char>(c));
    } else {
      out.push_back('%');
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 15]);
    }
  }
  return out;
}

std::string HmacSha1B64(const std::string& data, const std::string& key) {
  unsigned char d[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  HMAC(EVP_sha1(), key.data(), static_cast<int>(key.size()), reinterpret_cast<const unsigned char*>(data.data()),
       data.size(), d, &n);
  std::string out(4 * ((n + 2) / 3) + 1, '\0');
  out.resize(static_cast<size_t>(EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()), d, static_cast<int>(n))));
  return out;
}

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
      canonical += Enc(k) + "=" + Enc(vs.front());
    }
    const std::string want = HmacSha1B64("GET&%2F&" + Enc(canonical), secret + "&");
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
