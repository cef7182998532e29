// The vivo verifier: the authtoken confirmed by one POST that carries it in the URL; a login
// that already brings an open ID is taken without a call.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <string>

#include "internal/pkg/thirdparty/thirdparty.h"

namespace brisend::tp::vivo {

// Settings are written by Config at start and only read afterwards; Verify runs in many
// requests at once.
class Vivo final : public thirdparty::Thirdpartyer {
 public:
  ::utils::Error Config(std::string_view section) override;
  boost::asio::awaitable<thirdparty::VerifyOutcome> Verify(thirdparty::Params& params) override;

  std::string VerifyLoginURL;  // verify_login_url
};

// Enters "vivo". Registration time only.
void Register();

}  // namespace brisend::tp::vivo
