// The "dd" verifier: the player's profile fetched from the channel's user-info service with
// the client's open ID and access token, the request signed in "X-QP-" headers.
#pragma once

#include <map>
#include <string>
#include <string_view>

#include "internal/pkg/thirdparty/thirdparty.h"

namespace brisend::tp::dd {

// The signing text of an "X-QP-" request: method, then name:value of every header in
// ascending name order run together, then the path with its query, then the secret.
std::string QPSigningText(std::string_view method, const std::map<std::string, std::string>& headers,
                          std::string_view pathAndQuery, std::string_view secret);

class Dd final : public thirdparty::Thirdpartyer {
 public:
  ::utils::Error Config(std::string_view section) override;
  boost::asio::awaitable<thirdparty::VerifyOutcome> Verify(thirdparty::Params& p) override;

  std::string UserInfoURL;
  std::string Key;
  std::string Secret;
};

void Register();

}  // namespace brisend::tp::dd
