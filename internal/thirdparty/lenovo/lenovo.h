// The "qihu360" key's verifier: the application is checked and its service called, then
// every login is declined; the channel admits no player.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <string_view>

#include "internal/pkg/thirdparty/thirdparty.h"

namespace brisend::tp::lenovo {

struct EntityApp {
  std::string ID, Key, Secret;
};

class Lenovo final : public thirdparty::Thirdpartyer {
 public:
  ::utils::Error Config(std::string_view section) override;
  boost::asio::awaitable<thirdparty::VerifyOutcome> Verify(thirdparty::Params& p) override;

  std::string AuthURL;
  std::map<uint32_t, EntityApp> Apps;
};

void Register();

}  // namespace brisend::tp::lenovo
