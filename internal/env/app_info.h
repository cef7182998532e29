// Application records and the cache that serves them from memory after the first read.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <shared_mutex>
#include <string>
#include <string_view>

#include "internal/env/redis/client.h"
#include "libs/utils/error.h"

namespace brisend::env {

struct AppInfo {
  std::string ProductID;    // "product_id"
  std::string AppID;        // "app_id"
  std::string ChannelID;    // "channel_id"
  std::string PlatformID;   // "platform_id"
  std::string AppKey;       // "app_key": the key of sealed open-ID records
  std::string AppSecret;    // "wechat_synckey"
  nlohmann::json Versions;  // "versions", kept as it came
};

// Reads one record; every key but "versions" must be text when present.
utils::Result<AppInfo> ParseAppInfo(const nlohmann::json& j);
utils::Result<AppInfo> ParseAppInfoText(std::string_view text);

class AppInfoCache {
 public:
  explicit AppInfoCache(std::shared_ptr<redis::RedisClient> rc) : rc_(std::move(rc)) {}

  // Seeds from the text of the seed file: an object of key -> record. A decode error is
  // logged ("load old redis data error: %v") and seeds nothing; entries that are null or not
  // records are skipped.
  void Seed(std::string_view text);
  // The entry of the whole key, else that of the part after its last ".", else a GET of the
  // key (cached under the whole key). Redis errors (ErrNil for a missing key) and decode
  // errors are returned; nothing is cached for them.
  boost::asio::awaitable<utils::Result<AppInfo>> GetAppInfo(std::string key);
  // Reads the key from Redis and replaces its entry (the "updateappinfo" watcher).
  boost::asio::awaitable<utils::Result<AppInfo>> Fetch(std::string key);
  std::size_t Size() const;

 private:
  std::shared_ptr<redis::RedisClient> rc_;
  mutable std::shared_mutex mu_;
  std::map<std::string, AppInfo, std::less<>> appInfos_;
};

}  // namespace brisend::env
