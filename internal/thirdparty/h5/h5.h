// The "h5" verifier: the twin of "dd" with its own parameter names, header set, nonce,
// signature case and answer.
#pragma once

#include <string>
#include <string_view>

#include "internal/pkg/thirdparty/thirdparty.h"

namespace brisend::tp::h5 {

class H5 final : public thirdparty::Thirdpartyer {
 public:
  ::utils::Error Config(std::string_view section) override;
  boost::asio::awaitable<thirdparty::VerifyOutcome> Verify(thirdparty::Params& p) override;

  std::string URL;
  std::string Path;
  std::string AppID;
  std::string Secret;
};

void Register();

}  // namespace brisend::tp::h5
