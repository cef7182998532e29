// The process's stores and the caches on top of them: the application-record Redis and the
// business Redis, the MySQL pool with the account-merge writer, the user-event producer, the
// RPC client, the application-record cache (seeded from "Redis8Old.json", refreshed through
// the "updateappinfo" channel), the test users ("testusers", refreshed through
// "updatetestusers"), device weights ("userweight") and the per-IP registration counter
// ("regusers", deleted each local midnight).
//
// Init runs once at start-up before any request task; afterwards the handles are read
// without locks. [thread-safe] for every getter and service below.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "configs/env_opt.h"
#include "internal/env/acc_merge.h"
#include "internal/env/app_info.h"
#include "internal/env/mysql.h"
#include "internal/env/redis/client.h"
#include "internal/pkg/kafka/producer.h"
#include "libs/utils/error.h"

namespace orvex {
class Client;
}

namespace brisend::env {

using RedisClient = redis::RedisClient;

// The RPC client over the Nacos registry of the `orvex` section. The framework's codec,
// protocol and transport must be registered (orvex::RegisterAll) before Init.
using OrvexClientPtr = std::shared_ptr<orvex::Client>;

struct InitOptions {
  std::string seedFile = "Redis8Old.json";  // found with ReadConfFile
  std::chrono::milliseconds redisDialTimeout{5000};
  std::chrono::milliseconds redisCommandTimeout{3000};
  kafka::ProducerOptions kafka;
};

// Opens every store and starts the watcher, subscriber, reset and writer tasks. Errors are
// those of the store set-up ("init app info redis client: ...", "init mysql conn: ...").
utils::Error Init(const configs::EnvOpt& opt, const boost::asio::any_io_executor& ex,
                  InitOptions io = {});
// Stops the tasks (tests, process stop); the handles stay readable.
void Stop();
// Drops every handle and cache (tests): call after Stop, while the executor's io_context
// still exists but no longer runs.
void Release();

std::shared_ptr<RedisClient> GetBusinessRedisConn();
std::shared_ptr<RedisClient> GetWechatAppInfoRedisConn();
std::shared_ptr<MysqlPool> GetSqlDB();
std::shared_ptr<kafka::AsyncProducer> GetKafkaProducer();
OrvexClientPtr GetOrvexClient();

// The application record under key (see AppInfoCache::GetAppInfo).
boost::asio::awaitable<utils::Result<AppInfo>> GetAppInfo(std::string key);
bool IsTestUser(uint32_t userID);
// The device's weight from "userweight"; 0 when absent, not a number, or on any error.
boost::asio::awaitable<int64_t> GetWeight(std::string deviceCode);

class UserRegistrationsIPBlocker {
 public:
  explicit UserRegistrationsIPBlocker(std::shared_ptr<RedisClient> rc) : rc_(std::move(rc)) {}
  // Today's registrations from the address; an absent field is 0.
  boost::asio::awaitable<utils::Result<int64_t>> IPRegCount(uint32_t ip);
  boost::asio::awaitable<utils::Error> IncrIPReg(uint32_t ip);
  // The daily test and the raise in one atomic script: false (nothing raised) when today's
  // count is already `limit` or more, else the count is raised by one and true.
  boost::asio::awaitable<utils::Result<bool>> IncrIPRegBelow(uint32_t ip, int64_t limit);

 private:
  std::shared_ptr<RedisClient> rc_;
};
UserRegistrationsIPBlocker* DefaultUserRegistrationsIPBlocker();
AccMerge* DefaultAccMerge();

// The next local midnight after `now` (the start of the next local day).
std::chrono::system_clock::time_point NextLocalMidnight(std::chrono::system_clock::time_point now);

// Redis names used here.
inline constexpr std::string_view kUpdateAppInfoChannel = "updateappinfo";
inline constexpr std::string_view kUpdateTestUsersChannel = "updatetestusers";
inline constexpr std::string_view kUserWeightKey = "userweight";
inline constexpr std::string_view kRegUsersKey = "regusers";
inline constexpr std::string_view kTestUsersKey = "testusers";

}  // namespace brisend::env
