#include "internal/pkg/kestrix/kestrix.h"

#include "internal/env/env.h"
#include "libs/kestrixsdk/openid.h"

namespace brisend::kestrix {

boost::asio::awaitable<LoginData> GenerateVirtualLoginData(std::string traceID, uint32_t appID,
                                                           uint32_t channelID, uint32_t userID,
                                                           AppInfoLookup lookup) {
  // Named values only around co_await/co_return: g++ 12 mishandles temporaries there.
  LoginData out;
  std::string app = std::to_string(appID);
  std::string chan = std::to_string(channelID);
  std::string user = std::to_string(userID);
  auto first = kestrixsdk::GenerateVirtualLoginData(traceID, app, chan, user);
  if (first) {
    out.text = std::move(*first);
    co_return out;
  }
  out.err = first.error();
  if (out.err != kestrixsdk::ErrAppKeyNotExistx()) co_return out;
  std::string key = "app." + app + "_" + chan;
  if (!lookup) lookup = [](std::string k) { return env::GetAppInfo(std::move(k)); };
  utils::Result<env::AppInfo> info = co_await lookup(std::move(key));
  if (!info || info->AppKey.empty()) co_return out;
  // A key the cipher refuses leaves the registry as it was; the second seal then fails too.
  (void)kestrixsdk::AddAESKey(app, chan, info->AppKey);
  auto second = kestrixsdk::GenerateVirtualLoginData(traceID, app, chan, user);
  // Loaded on this call: the login data is good, so no error is reported for it.
  if (second) {
    out.text = std::move(*second);
    out.err = {};
  }
  co_return out;
}

}  // namespace brisend::kestrix
