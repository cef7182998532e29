// The "letu" verifier: the kayou service's request as a GET with a fixed query.
#pragma once

#include <string>
#include <string_view>

#include "internal/pkg/thirdparty/thirdparty.h"

namespace brisend::tp::letu {

class Letu final : public thirdparty::Thirdpartyer {
 public:
  ::utils::Error Config(std::string_view section) override;
  boost::asio::awaitable<thirdparty::VerifyOutcome> Verify(thirdparty::Params& p) override;

  std::string UserInfoURL;
};

void Register();

}  // namespace brisend::tp::letu
