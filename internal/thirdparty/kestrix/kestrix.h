// The kestrix channel: the client presents a sealed open-ID record that the platform's
// kestrix account service issued; it is opened here with the application's key (from the
// application record) and its open ID becomes the account name. No outside call.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <functional>
#include <map>
#include <shared_mutex>
#include <string>
#include <string_view>

#include "internal/env/app_info.h"
#include "internal/pkg/thirdparty/thirdparty.h"
#include "libs/kestrixsdk/openid.h"

namespace brisend::tp::kestrix {

// Reads an application record by key ("app.<appID>_<channelID>").
using AppInfoLookup =
    std::function<boost::asio::awaitable<utils::Result<env::AppInfo>>(std::string key)>;

class Kestrix final : public thirdparty::Thirdpartyer {
 public:
  // lookup defaults to env::GetAppInfo.
  explicit Kestrix(AppInfoLookup lookup = {});

  // The section: application ID -> channel ID -> application key, handed to kestrixsdk's
  // Init (which refuses a key that is not 16, 24 or 32 bytes). Empties the key cache.
  utils::Error Config(std::string_view section) override;
  // Reads openid (the sealed record), avatarurl, nickname and the session's AppID and
  // ChannelID. Every refusal carries a status-20000 reply text; a record that does not open
  // or read always gets the same one, whatever the cause (which goes only to the log).
  boost::asio::awaitable<thirdparty::VerifyOutcome> Verify(thirdparty::Params& p) override;

  size_t CachedKeys() const;

 private:
  kestrixsdk::AESDataPtr Cached(const std::string& key) const;
  void Store(const std::string& key, kestrixsdk::AESDataPtr k);

  AppInfoLookup lookup_;
  mutable std::shared_mutex mu_;
  std::map<std::string, kestrixsdk::AESDataPtr, std::less<>> appKeys_;  // by record key
};

void Register();

}  // namespace brisend::tp::kestrix
