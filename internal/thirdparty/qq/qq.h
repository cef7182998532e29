// The "qq" verifier: a QQ mini-game login code exchanged for a session (optionally with the
// sealed player data), or a bare open ID taken as sent.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <string_view>

#include "internal/pkg/thirdparty/thirdparty.h"

namespace brisend::tp::qq {

struct EntityQQ {
  std::string ID;  // not used
  std::string Secret;
};

class Qq final : public thirdparty::Thirdpartyer {
 public:
  ::utils::Error Config(std::string_view section) override;
  boost::asio::awaitable<thirdparty::VerifyOutcome> Verify(thirdparty::Params& p) override;

  std::string Code2SessionURL;
  std::map<uint32_t, EntityQQ> Apps;
};

void Register();

}  // namespace brisend::tp::qq
