// The baidu verifier.
#include "internal/thirdparty/baidu/baidu.h"

#include <memory>

#include "internal/thirdparty/frame/section.h"

namespace brisend::tp::baidu {

::utils::Error Baidu::Config(std::string_view section) {
  return DecodeSection(section, [&](Section& s) {
    s.Read("baidu_login_state_url", URL);
    s.Map<uint32_t, EntityApp>("apps", Apps, ReadApp);
  });
}

boost::asio::awaitable<thirdparty::VerifyOutcome> Baidu::Verify(thirdparty::Params& p) {
  return VerifyLoginState(kBaidu, URL, Apps, p);
}

void Register() {
  thirdparty::Set("baidu", std::make_shared<Baidu>());
}

}  // namespace brisend::tp::baidu
