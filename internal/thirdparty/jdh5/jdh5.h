// The jd verifier: the player's pin (the ticket) checked by a JSON POST whose headers carry
// an HMAC-SHA256 signature.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <string>

#include "internal/pkg/thirdparty/thirdparty.h"
#include "internal/thirdparty/jdh5/sign_request.h"

namespace brisend::tp::jdh5 {

// The 14-digit local time yyyyMMddHHmmss of t.
std::string LocalStamp(std::chrono::system_clock::time_point t);

// Settings are written by Config at start and only read afterwards; Verify runs in many
// requests at once.
class JingdongH5 final : public thirdparty::Thirdpartyer {
 public:
  ::utils::Error Config(std::string_view section) override;
  boost::asio::awaitable<thirdparty::VerifyOutcome> Verify(thirdparty::Params& params) override;

  std::string Version;      // version
  std::string VenderID;     // vender_id
  std::string Sku;          // sku, plays no part
  std::string Key;          // key, the HMAC key
  std::string CheckPinURL;  // check_pin_url
};

// Enters "jd". Registration time only.
void Register();

}  // namespace brisend::tp::jdh5
