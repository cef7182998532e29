// The "ysdk" verifier: a QQ or WeChat open ID taken as the client sends it, in the account
// space of the "qq" or "wechat" key.
#pragma once

#include <string_view>

#include "internal/pkg/thirdparty/thirdparty.h"

namespace brisend::tp::ysdk {

class Ysdk final : public thirdparty::Thirdpartyer {
 public:
  ::utils::Error Config(std::string_view) override { return {}; }
  boost::asio::awaitable<thirdparty::VerifyOutcome> Verify(thirdparty::Params& p) override;
};

void Register();

}  // namespace brisend::tp::ysdk
