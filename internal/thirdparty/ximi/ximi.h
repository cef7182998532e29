// The "ximi" verifier: the client's sign is a record the channel made with its RSA private
// key (hex); it is opened with the channel's public key, then the channel's user-info
// endpoint names the user (a query-string answer for current clients, JSON for older ones).
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "internal/pkg/thirdparty/thirdparty.h"
#include "libs/utils/error.h"

namespace brisend::tp::ximi {

// Hex pairs up to the first pair that is not hex; a last single digit is dropped.
std::vector<uint8_t> DecodeSignHex(std::string_view s);

// The opened sign, and the older protocol's request record.
struct GetThirdUserInfoParm {
  int64_t Chanelid = 0;
  int64_t Uid = 0;
  std::string Token;
};

// Opens a sign: each block must be a PKCS#1 v1.5 signature block under the channel's key,
// then the text is read as the record. Errors: "decrypt err: ...", "unmarshal
// XimiGetThirdUserInfoParm failed, error: ...".
::utils::Result<GetThirdUserInfoParm> OpenSign(std::span<const uint8_t> sign,
                                               std::string_view pubKeyBody);

class Ximi final : public thirdparty::Thirdpartyer {
 public:
  ::utils::Error Config(std::string_view section) override;
  boost::asio::awaitable<thirdparty::VerifyOutcome> Verify(thirdparty::Params& p) override;

  std::string GetUserInfoURL;
  std::string GetUserInfoURLNew;
  std::string PubKey;
};

void Register();

}  // namespace brisend::tp::ximi
