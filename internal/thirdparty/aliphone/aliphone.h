// The "aliphone" verifier: a carrier one-click access token exchanged for the phone number at
// the cloud phone-number service (GetMobile), and the phone token — the number sealed with
// AES-256-GCM — that later logins present instead.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "internal/pkg/thirdparty/thirdparty.h"

namespace brisend::tp::aliphone {

inline constexpr std::string_view kDefaultEndpoint = "https://dypnsapi.aliyuncs.com";

// The one operation of the phone-number service this channel uses.
class SDK {
 public:
  virtual ~SDK() = default;
  virtual boost::asio::awaitable<::utils::Result<std::string>> GetMobile(std::string accessToken) = 0;
};

// The service's published API: an RPC-style GET signed with HMAC-SHA1 under the access key.
class AliPhoneSDKOfficial final : public SDK {
 public:
  AliPhoneSDKOfficial(std::string region, std::string id, std::string secret, std::string endpoint)
      : region_(std::move(region)), id_(std::move(id)), secret_(std::move(secret)), endpoint_(std::move(endpoint)) {}
  boost::asio::awaitable<::utils::Result<std::string>> GetMobile(std::string accessToken) override;
  // The request URL for an access token at a given time and nonce (tests check the signing).
  std::string RequestURL(std::string_view accessToken, std::string_view timestamp, std::string_view nonce) const;

 private:
  std::string region_, id_, secret_, endpoint_;
};

::utils::Result<std::shared_ptr<SDK>> NewAliPhoneSDKOfficial(std::string region, std::string id, std::string secret,
                                                              std::string endpoint = std::string(kDefaultEndpoint));

// Percent-encoding of the service's signing rules (RFC 3986 unreserved bytes stay).
std::string PercentEncode(std::string_view s);

class AliPhone final : public thirdparty::Thirdpartyer {
 public:
  ::utils::Error Config(std::string_view section) override;
  boost::asio::awaitable<thirdparty::VerifyOutcome> Verify(thirdparty::Params& p) override;

  // The phone number a phone token opens to under this verifier's key.
  ::utils::Result<std::string> OpenToken(std::string_view hexToken) const;
  ::utils::Result<std::string> SealPhone(std::string_view phone) const;

  std::shared_ptr<SDK> sdk;
  std::vector<uint8_t> aesKey;
};

// The registered verifier's OpenToken: what the "aliphone" registration checks its token with.
::utils::Result<std::string> OpenPhoneToken(std::string_view hexToken);

void Register();

}  // namespace brisend::tp::aliphone
