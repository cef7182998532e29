// The "login360" verifier: a 360 access token checked at the configured service, or an open
// ID taken as the client presents it.
#pragma once

#include <string>
#include <string_view>

#include "internal/pkg/thirdparty/thirdparty.h"

namespace brisend::tp::qihu360 {

class Qihu360 final : public thirdparty::Thirdpartyer {
 public:
  ::utils::Error Config(std::string_view section) override;
  boost::asio::awaitable<thirdparty::VerifyOutcome> Verify(thirdparty::Params& p) override;

  std::string VerifyLoginURL;
};

void Register();

}  // namespace brisend::tp::qihu360
