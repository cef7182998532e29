// WeChat access tokens per application, read from the application-record Redis (key = the
// WeChat application ID, a string holding the token) and cached in memory. A token is read
// on first use and again when a caller reports it stale, at most once per 10 seconds per
// application. Nothing is ever written to Redis, and no token reaches the log.
// [thread-safe] Both operations may be awaited from any number of coroutines at once.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "internal/env/redis/client.h"

namespace brisend::wxtoken {

struct WXToken {
  std::string AppId;
  std::string AccessToken;
};

using Clock = std::function<std::chrono::steady_clock::time_point()>;

class TokenMaintainerSingleApp;

class TokenMaintainer {
 public:
  // `now` is the clock of the 10-second guard (tests inject one).
  explicit TokenMaintainer(std::shared_ptr<env::redis::RedisClient> redisClient, Clock now = {});
  ~TokenMaintainer();

  // The cached token of the application (empty until a load succeeded); the first call for
  // an ID loads it before answering.
  boost::asio::awaitable<WXToken> GetTokenByApp(std::string appId);
  // Reloads the token of t.AppId unless that application loaded within the last 10 s.
  boost::asio::awaitable<void> RefreshToken(WXToken t);

  static constexpr std::chrono::seconds kGuard{10};

 private:
  std::shared_ptr<TokenMaintainerSingleApp> Entry(const std::string& appId, bool& created);

  std::shared_ptr<env::redis::RedisClient> redisClient_;
  Clock now_;
  std::mutex mu_;
  std::map<std::string, std::shared_ptr<TokenMaintainerSingleApp>> appsM_;
};

// The process's one maintainer, on the application-record Redis.
void InitTokenMaintainer(std::shared_ptr<env::redis::RedisClient> redisClient);
// Drops the maintainer (tests).
void ResetTokenMaintainer();
// Null before InitTokenMaintainer.
TokenMaintainer* DefaultTokenMaintainer();

}  // namespace brisend::wxtoken
