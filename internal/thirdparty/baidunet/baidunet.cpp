// The baidunet verifier.
#include "internal/thirdparty/baidunet/baidunet.h"

#include <memory>

#include "internal/thirdparty/frame/section.h"

namespace brisend::tp::baidunet {

::utils::Error BaiduNet::Config(std::string_view section) {
  return DecodeSection(section, [&](Section& s) {
    s.Read("baidunet_login_state_url", URL);
    s.Map<uint32_t, EntityApp>("apps", Apps, baidu::ReadApp);
  });
}

boost::asio::awaitable<thirdparty::VerifyOutcome> BaiduNet::Verify(thirdparty::Params& p) {
  return baidu::VerifyLoginState(baidu::kBaiduNet, URL, Apps, p);
}

void Register() {
  thirdparty::Set("baidunet", std::make_shared<BaiduNet>());
}

}  // namespace brisend::tp::baidunet
