// The "oppomini" verifier: an MD5-signed query of OPPO's mini-game user-info endpoint with
// the client's token.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <string_view>

#include "internal/pkg/thirdparty/thirdparty.h"

namespace brisend::tp::oppomini {

struct EntityApp {
  std::string PkgName, Key, Secret;
};

// Upper-case hex MD5 of appKey=..&appSecret=..&pkgName=..&timeStamp=..&token=..
std::string Sign(const EntityApp& app, std::string_view timeStamp, std::string_view token);

class OppoMini final : public thirdparty::Thirdpartyer {
 public:
  ::utils::Error Config(std::string_view section) override;
  boost::asio::awaitable<thirdparty::VerifyOutcome> Verify(thirdparty::Params& p) override;

  std::string UserInfoURL;
  std::map<uint32_t, EntityApp> Apps;
};

void Register();

}  // namespace brisend::tp::oppomini
