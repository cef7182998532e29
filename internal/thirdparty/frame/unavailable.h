// The verifier of a channel key whose own verifier is not built into this server: its
// section is accepted and ignored, and every login is refused without a reply text, so the
// pipeline answers its default text.
#pragma once

#include <string>
#include <string_view>

#include "internal/pkg/thirdparty/thirdparty.h"

namespace brisend::tp {

class Unavailable final : public thirdparty::Thirdpartyer {
 public:
  explicit Unavailable(std::string key) : key_(std::move(key)) {}
  ::utils::Error Config(std::string_view) override { return {}; }
  // Error "<key> verifier is not available".
  boost::asio::awaitable<thirdparty::VerifyOutcome> Verify(thirdparty::Params& params) override;

 private:
  std::string key_;
};

}  // namespace brisend::tp
