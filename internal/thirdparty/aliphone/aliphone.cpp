#include "internal/thirdparty/aliphone/aliphone.h"

#include <openssl/evp.h>
#include <openssl/rand.h>

#include <ctime>

#include "internal/pkg/chansign/chansign.h"
#include "internal/pkg/httpclient/engine.h"
#include "internal/thirdparty/frame/answer.h"
#include "internal/thirdparty/frame/course.h"
#include "internal/thirdparty/frame/section.h"
#include "internal/pkg/utils/crypto.h"
#include "internal/pkg/utils/http.h"
#include "libs/utils/digest.h"
#include "libs/utils/gofmt.h"

namespace brisend::tp::aliphone {

namespace {

// The service's call has no deadline of its own in the published clients beyond their
// read time-out; this bounds it the same way.
constexpr std::chrono::milliseconds kServiceTimeout{10000};

std::shared_ptr<AliPhone>& Registered() {
  static std::shared_ptr<AliPhone> v;
  return v;
}

std::string UTCStamp() {
  std::time_t t = std::chrono::system_clock::to_time_t(Now());
  std::tm tm{};
  gmtime_r(&t, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%SZ", &tm);
  return buf;
}

std::string Nonce() {
  uint8_t raw[16];
  RAND_bytes(raw, sizeof raw);
  return brisend::utils::HexEncode(raw);
}

}  // namespace

std::string PercentEncode(std::string_view s) {
  static const char* kHex = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : s) {
    if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_' ||
        c == '.' || c == '~') {
      out.push_back(static_cast<char>(c));
    } else {
      out.push_back('%');
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 15]);
    }
  }
  return out;
}

std::string AliPhoneSDKOfficial::RequestURL(std::string_view accessToken, std::string_view timestamp,
                                            std::string_view nonce) const {
  std::map<std::string, std::string> q = {{"AccessKeyId", id_},         {"AccessToken", std::string(accessToken)},
                                          {"Action", "GetMobile"},       {"Format", "JSON"},
                                          {"RegionId", region_},         {"SignatureMethod", "HMAC-SHA1"},
                                          {"SignatureNonce", std::string(nonce)}, {"SignatureVersion", "1.0"},
                                          {"Timestamp", std::string(timestamp)},  {"Version", "2017-05-25"}};
  std::string canonical;
  for (const auto& [k, v] : q) {
    if (!canonical.empty()) canonical += '&';
    canonical += PercentEncode(k) + "=" + PercentEncode(v);
  }
  const std::string toSign = "GET&" + PercentEncode("/") + "&" + PercentEncode(canonical);
  const std::string sig = chansign::HmacSha1Base64(toSign, secret_ + "&");
  std::string base = endpoint_;
  while (!base.empty() && base.back() == '/') base.pop_back();
  return base + "/?Signature=" + PercentEncode(sig) + "&" + canonical;
}

boost::asio::awaitable<::utils::Result<std::string>> AliPhoneSDKOfficial::GetMobile(std::string accessToken) {
  httpclient::Request req;
  req.url = RequestURL(accessToken, UTCStamp(), Nonce());
  req.ctx = CallContext(kServiceTimeout);
  auto resp = co_await brisend::utils::HTTPRequest(std::move(req));
  if (!resp) co_return resp.error();
  std::string requestID, code, message, mobile;
  ::utils::Error de = DecodeAnswer(resp->body, {Member("RequestId", requestID), Member("Code", code),
                                               Member("Message", message),
                                               Object("GetMobileResultDTO", {Member("Mobile", mobile)})});
  if (de) co_return de;
  if (code != "OK") co_return ::utils::Errorf("%s: %s, request_id=%s", code, message, requestID);
  co_return mobile;
}

::utils::Result<std::shared_ptr<SDK>> NewAliPhoneSDKOfficial(std::string region, std::string id, std::string secret,
                                                              std::string endpoint) {
  if (id.empty() || secret.empty()) return ::utils::Error("access key id and secret are required");
  if (region.empty()) return ::utils::Error("region is required");
  if (endpoint.rfind("https://", 0) != 0 && endpoint.rfind("http://", 0) != 0)
    return ::utils::Error("endpoint must be an http or https address");
  return std::shared_ptr<SDK>(std::make_shared<AliPhoneSDKOfficial>(std::move(region), std::move(id), std::move(secret),
                                                                    std::move(endpoint)));
}

::utils::Error AliPhone::Config(std::string_view section) {
  std::string keyHex, region, id, secret, endpoint(kDefaultEndpoint);
  if (::utils::Error e = DecodeSection(section, [&](Section& s) {
        s.Read("aes_key_32B_hex", keyHex);
        s.Read("region", region);
        s.Read("id", id);
        s.Read("secret", secret);
        s.Read("endpoint", endpoint);
      }))
    return e;
  auto client = NewAliPhoneSDKOfficial(region, id, secret, endpoint);
  if (!client) return client.error();
  sdk = *client;
  auto key = brisend::utils::HexDecode(keyHex);
  if (!key) return key.error();
  aesKey = std::move(*key);
  return {};
}

::utils::Result<std::string> AliPhone::OpenToken(std::string_view hexToken) const {
  auto raw = brisend::utils::HexDecode(hexToken);
  if (!raw) return raw.error();
  auto plain = brisend::utils::AESGcmDecrypt(*raw, aesKey);
  if (!plain) return plain.error();
  return std::string(plain->begin(), plain->end());
}

::utils::Result<std::string> AliPhone::SealPhone(std::string_view phone) const {
  std::vector<uint8_t> raw(phone.begin(), phone.end());
  auto sealed = brisend::utils::AESGcmEncrypt(raw, aesKey);
  if (!sealed) return sealed.error();
  return brisend::utils::HexEncode(*sealed);
}

boost::asio::awaitable<thirdparty::VerifyOutcome> AliPhone::Verify(thirdparty::Params& p) {
  thirdparty::Result r;
  const std::string openid = p.Get("openid");
  if (!openid.empty()) {
    // Only a holder of the key can make a phone token, so one that opens is this server's own.
    auto phone = OpenToken(openid);
    if (!phone) co_return Refuse(phone.error());
    if (phone->empty()) co_return Refuse(::utils::Error("phone token holds no number"));
    r.UserName = std::move(*phone);
    r.OpenID = openid;
    co_return Accept(std::move(r));
  }
  const std::string accessToken = p.Get("access_token");
  if (accessToken.empty()) co_return Refuse(::utils::Error("either openid or access_token neeed to be provided"));
  if (!sdk) co_return Refuse(::utils::Error("aliphone service client is not configured"));
  auto phone = co_await sdk->GetMobile(accessToken);
  if (!phone) co_return Refuse(phone.error());
  if (phone->empty()) co_return Refuse(::utils::Error("GetMobile answered no number"));
  auto token = SealPhone(*phone);
  if (!token) co_return Refuse(token.error());
  r.UserName = std::move(*phone);
  r.OpenID = std::move(*token);
  co_return Accept(std::move(r));
}

::utils::Result<std::string> OpenPhoneToken(std::string_view hexToken) {
  const auto& v = Registered();
  if (!v) return ::utils::Error("aliphone verifier is not registered");
  return v->OpenToken(hexToken);
}

void Register() {
  Registered() = std::make_shared<AliPhone>();
  thirdparty::Set("aliphone", Registered());
}

}  // namespace brisend::tp::aliphone
