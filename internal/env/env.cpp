#include "internal/env/env.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_future.hpp>
#include <ctime>
#include <mutex>
#include <shared_mutex>
#include <type_traits>
#include <unordered_set>

#include "internal/env/redis/subscriber.h"
#include "internal/pkg/log/log.h"
#include "internal/pkg/wxtoken/wxtoken.h"
#include "libs/orvex/client.h"
#include "libs/orvex/options.h"
#include "libs/orvex/registry/nacos/registry.h"
#include "libs/utils/files.h"

namespace brisend::env {

namespace asio = boost::asio;

namespace {

// The test-user set: only presence counts.
class TestUsers {
 public:
  void Add(const std::string& id) {
    std::unique_lock lk(mu_);
    set_.insert(id);
  }
  void Replace(std::unordered_set<std::string> s) {
    std::unique_lock lk(mu_);
    set_ = std::move(s);
  }
  bool Has(const std::string& id) const {
    std::shared_lock lk(mu_);
    return set_.count(id) > 0;
  }

 private:
  mutable std::shared_mutex mu_;
  std::unordered_set<std::string> set_;
};

std::string Trim(const std::string& s) {
  const char* ws = " \r\n\t";
  auto b = s.find_first_not_of(ws);
  if (b == std::string::npos) return "";
  auto e = s.find_last_not_of(ws);
  return s.substr(b, e - b + 1);
}

struct State {
  asio::any_io_executor ex;
  std::shared_ptr<RedisClient> business, appInfoRedis;
  std::shared_ptr<MysqlPool> sqlDB;
  std::shared_ptr<kafka::AsyncProducer> kafkaProducer;
  OrvexClientPtr orvexClient;
  std::unique_ptr<AppInfoCache> appInfos;
  TestUsers testUsers;
  std::unique_ptr<UserRegistrationsIPBlocker> ipBlocker;
  std::unique_ptr<AccMerge> accMerge;
  std::unique_ptr<redis::Subscriber> appInfoWatcher, testUserWatcher;
  std::shared_ptr<asio::steady_timer> resetTimer;
};

State& S() {
  static State s;
  return s;
}

redis::Options RedisOpts(const configs::EntityRedis& e, const InitOptions& io) {
  redis::Options o;
  o.addr = e.Addr;
  o.password = e.Pass;
  o.db = e.DBName;
  o.poolSize = e.PoolSize > 0 ? static_cast<int>(std::min<int64_t>(e.PoolSize, 256)) : 10;
  o.dialTimeout = io.redisDialTimeout;
  // A pool wait does not exist here (connections are pipelined); the setting bounds the
  // wait for a connection being dialled instead.
  if (e.PoolTimeout > 0)
    o.dialTimeout = std::min(o.dialTimeout, std::chrono::milliseconds(e.PoolTimeout * 1000));
  o.commandTimeout = io.redisCommandTimeout;
  return o;
}

// Runs a coroutine on the env executor from a thread that is not one of its I/O threads. A
// fault thrown inside comes back as an error value, never out of get() onto the caller.
template <class T>
T Block(asio::awaitable<T> a) {
  auto wrap = [](asio::awaitable<T> inner) -> asio::awaitable<std::optional<T>> {
    try {
      co_return co_await std::move(inner);
    } catch (const std::exception& e) {
      if constexpr (std::is_constructible_v<T, utils::Error>) {
        co_return T(utils::Error(std::string("env: ") + e.what()));
      } else {
        co_return T{};  // a load that reads a fault as empty, as it reads a failure
      }
    }
  };
  return *asio::co_spawn(S().ex, wrap(std::move(a)), asio::use_future).get();
}

utils::Result<std::shared_ptr<RedisClient>> OpenRedis(const configs::EntityRedis& e,
                                                      const InitOptions& io) {
  auto rc = std::make_shared<RedisClient>(S().ex, RedisOpts(e, io));
  utils::Error err = Block(rc->Ping());
  if (err) return err;
  return rc;
}

asio::awaitable<std::unordered_set<std::string>> LoadTestUsers(bool logEach) {
  std::unordered_set<std::string> out;
  auto all = co_await S().business->HGetAll(std::string(kTestUsersKey));
  if (!all) co_return out;  // an error reads as an empty hash
  for (const auto& [field, value] : *all) {
    std::string id = Trim(field);
    if (logEach) log::SDebugf("Add test user: %v", field);
    out.insert(std::move(id));
  }
  co_return out;
}

asio::awaitable<void> ResetLoop(std::shared_ptr<asio::steady_timer> t,
                                std::shared_ptr<RedisClient> rc) {
  auto due = NextLocalMidnight(std::chrono::system_clock::now());
  for (;;) {
    auto wait = due - std::chrono::system_clock::now();
    t->expires_after(std::chrono::duration_cast<std::chrono::steady_clock::duration>(
        wait.count() > 0 ? wait : decltype(wait)::zero()));
    boost::system::error_code ec;
    co_await t->async_wait(asio::redirect_error(asio::use_awaitable, ec));
    if (ec) co_return;  // stopped
    std::vector<std::string> keys(1, std::string(kRegUsersKey));
    auto r = co_await rc->Del(keys);
    if (!r) log::Error("failed to delete user registrations redis counter", {{"error", r.error()}});
    due += std::chrono::hours(24);
  }
}

}  // namespace

std::chrono::system_clock::time_point NextLocalMidnight(std::chrono::system_clock::time_point now) {
  std::time_t tt = std::chrono::system_clock::to_time_t(now);
  std::tm tm{};
  localtime_r(&tt, &tm);
  tm.tm_hour = 0;
  tm.tm_min = 0;
  tm.tm_sec = 0;
  tm.tm_isdst = -1;
  std::time_t start = std::mktime(&tm);
  return std::chrono::system_clock::from_time_t(start) + std::chrono::hours(24);
}

namespace {

utils::Result<OrvexClientPtr> InitOrvex(const configs::EntityOrvex& o,
                                        const asio::any_io_executor& ex) {
  auto reg = orvex::nacos::NewRegistryWithDefaultConfig(ex, o.Namespace, o.IP, o.Port);
  if (!reg) return reg.error();
  std::vector<orvex::Option> opts;
  opts.push_back(orvex::WithRegistry(*reg));
  return OrvexClientPtr(orvex::NewClient(ex, opts));
}

}  // namespace

utils::Error Init(const configs::EnvOpt& opt, const asio::any_io_executor& ex, InitOptions io) {
  auto& s = S();
  s.ex = ex;
  // 1-2: both Redis instances.
  if (!opt.WechatAppInfoRedisOpt)
    return utils::Error("init app info redis client: section wechat_app_info_redis missing");
  auto app = OpenRedis(*opt.WechatAppInfoRedisOpt, io);
  if (!app) {
    return utils::Error("init wechat app info redis clien error: " + app.error().Text())
        .Wrap("init app info redis client");
  }
  s.appInfoRedis = *app;
  log::Debug("init wechat app info redis client");
  if (!opt.BusinessRedisOpt)
    return utils::Error("init business redis client: section business_redis missing");
  auto biz = OpenRedis(*opt.BusinessRedisOpt, io);
  if (!biz) {
    return utils::Error("init business redis clien error: " + biz.error().Text())
        .Wrap("init business redis client");
  }
  s.business = *biz;
  log::Debug("init business redis client");
  // 3: the user-event producer.
  if (opt.KafkaOpt) {
    auto p = kafka::NewAsyncHashProducer(
        opt.KafkaOpt->Brokers, std::chrono::seconds(10),
        [](const kafka::Message& m) { log::SDebugf("produce kafka msg: %s", m.value); },
        [](const kafka::Message& m, const utils::Error& e) {
          log::SErrorf("produce kafka msg error: %s",
                       "kafka: Failed to produce message to topic " + m.topic + ": " + e.Text());
        },
        io.kafka);
    if (!p) return p.error().Wrap("init kafka producer");
    s.kafkaProducer = *p;
    log::Debug("init kafka producer");
  }
  // 4: the MySQL pool.
  if (opt.MysqlOpt) {
    const auto& m = *opt.MysqlOpt;
    MysqlOptions mo;
    mo.host = m.Host;
    mo.port = m.Port;
    mo.user = m.User;
    mo.password = m.Password;
    mo.schema = m.Schema;
    mo.maxIdleConn = m.MaxIdleConn;
    mo.maxOpenConn = m.MaxOpenConn;
    if (!m.ConnMaxLifetime.empty()) {
      auto d = ParseDuration(m.ConnMaxLifetime);
      if (!d)
        return utils::Error("invalid connmaxlifetime: " + d.error().Text()).Wrap("init mysql conn");
      mo.connMaxLifetime = *d;
    }
    if (!m.ConnMaxIdletime.empty()) {
      auto d = ParseDuration(m.ConnMaxIdletime);
      if (!d)
        return utils::Error("invalid connmaxidletime: " + d.error().Text()).Wrap("init mysql conn");
      mo.connMaxIdletime = *d;
    }
    mo.connectTimeout = std::chrono::seconds(3);
    auto pool = std::make_shared<MysqlPool>(mo);
    if (auto err = pool->Ping()) {
      return utils::Error("failed to create mysql connection: " + err.Text())
          .Wrap("init mysql conn");
    }
    s.sqlDB = pool;
  }
  // 5: the WeChat token maintainer.
  wxtoken::InitTokenMaintainer(s.appInfoRedis);
  // 6: test users, then their subscriber.
  for (const auto& [id, unused] : opt.KQTestUser) {
    (void)unused;
    log::SDebugf("Add test user: %v", id);
    s.testUsers.Add(id);
  }
  for (auto& id : Block(LoadTestUsers(true))) s.testUsers.Add(id);
  redis::Subscriber::Callbacks tu;
  tu.onMessage = [](const std::string&, const std::string&) {
    S().testUsers.Replace(Block(LoadTestUsers(false)));
  };
  tu.onError = [](const utils::Error& e) {
    log::SErrorf("subscribe test user error: %s", e.Text());
  };
  s.testUserWatcher = std::make_unique<redis::Subscriber>(RedisOpts(*opt.BusinessRedisOpt, io),
                                                          std::string(kUpdateTestUsersChannel), tu);
  s.testUserWatcher->Start();
  // 7: the application-record cache and its watcher.
  s.appInfos = std::make_unique<AppInfoCache>(s.appInfoRedis);
  s.appInfos->Seed(utils::ReadConfFile(io.seedFile));
  redis::Subscriber::Callbacks ai;
  ai.onMessage = [](const std::string&, const std::string& key) {
    auto r = Block(S().appInfos->Fetch(key));
    if (!r) log::SErrorf("fetch app info error: %s", r.error().Text());
  };
  ai.onError = [](const utils::Error& e) {
    log::SErrorf("subscribe app info error: %s", e.Text());
  };
  s.appInfoWatcher = std::make_unique<redis::Subscriber>(RedisOpts(*opt.WechatAppInfoRedisOpt, io),
                                                         std::string(kUpdateAppInfoChannel), ai);
  s.appInfoWatcher->Start();
  // 8: the per-IP registration counter and its midnight reset.
  s.ipBlocker = std::make_unique<UserRegistrationsIPBlocker>(s.business);
  s.resetTimer = std::make_shared<asio::steady_timer>(ex);
  asio::co_spawn(ex, ResetLoop(s.resetTimer, s.business), asio::detached);
  // 9: the account-merge writer.
  s.accMerge = std::make_unique<AccMerge>(s.sqlDB, opt.ChannelAccMerge.Channels);
  s.accMerge->Start();
  // 10: the RPC client.
  if (opt.Orvex) {
    auto c = InitOrvex(*opt.Orvex, ex);
    if (!c) return c.error().Wrap("init orvex");
    s.orvexClient = *c;
  }
  return {};
}

void Stop() {
  auto& s = S();
  if (s.appInfoWatcher) s.appInfoWatcher->Stop();
  if (s.testUserWatcher) s.testUserWatcher->Stop();
  if (s.accMerge) s.accMerge->Stop();
  if (s.resetTimer) asio::post(s.resetTimer->get_executor(), [t = s.resetTimer] { t->cancel(); });
  if (s.kafkaProducer) s.kafkaProducer->Stop();
}

void Release() {
  Stop();
  auto& s = S();
  s.appInfoWatcher.reset();
  s.testUserWatcher.reset();
  s.accMerge.reset();
  s.ipBlocker.reset();
  s.appInfos.reset();
  s.resetTimer.reset();
  s.kafkaProducer.reset();
  s.orvexClient.reset();
  s.sqlDB.reset();
  s.business.reset();
  s.appInfoRedis.reset();
  s.testUsers.Replace({});
  wxtoken::ResetTokenMaintainer();
  s.ex = {};
}

std::shared_ptr<RedisClient> GetBusinessRedisConn() {
  return S().business;
}
std::shared_ptr<RedisClient> GetWechatAppInfoRedisConn() {
  return S().appInfoRedis;
}
std::shared_ptr<MysqlPool> GetSqlDB() {
  return S().sqlDB;
}
std::shared_ptr<kafka::AsyncProducer> GetKafkaProducer() {
  return S().kafkaProducer;
}
OrvexClientPtr GetOrvexClient() {
  return S().orvexClient;
}
UserRegistrationsIPBlocker* DefaultUserRegistrationsIPBlocker() {
  return S().ipBlocker.get();
}
AccMerge* DefaultAccMerge() {
  return S().accMerge.get();
}

asio::awaitable<utils::Result<AppInfo>> GetAppInfo(std::string key) {
  if (!S().appInfos) co_return utils::Error("app info cache not initialised");
  co_return co_await S().appInfos->GetAppInfo(std::move(key));
}

bool IsTestUser(uint32_t userID) {
  return S().testUsers.Has(std::to_string(userID));
}

namespace {
// A decimal integer, the whole text; false otherwise.
bool ParseInt(const std::string& s, int64_t& out) {
  if (s.empty()) return false;
  std::size_t i = s[0] == '-' || s[0] == '+' ? 1 : 0;
  if (i == s.size()) return false;
  int64_t v = 0;
  for (; i < s.size(); ++i) {
    if (s[i] < '0' || s[i] > '9') return false;
    if (v > (INT64_MAX - (s[i] - '0')) / 10) return false;
    v = v * 10 + (s[i] - '0');
  }
  out = s[0] == '-' ? -v : v;
  return true;
}
}  // namespace

asio::awaitable<int64_t> GetWeight(std::string deviceCode) {
  auto rc = S().business;
  if (!rc) co_return 0;
  auto v = co_await rc->HGet(std::string(kUserWeightKey), std::move(deviceCode));
  int64_t w = 0;
  if (!v || !ParseInt(*v, w)) co_return 0;
  co_return w;
}

asio::awaitable<utils::Result<int64_t>> UserRegistrationsIPBlocker::IPRegCount(uint32_t ip) {
  auto v = co_await rc_->HGet(std::string(kRegUsersKey), std::to_string(ip));
  if (!v) {
    if (redis::IsNil(v.error())) co_return int64_t{0};
    co_return v.error();
  }
  int64_t n = 0;
  if (!ParseInt(*v, n))
    co_return utils::Error("strconv.Atoi: parsing \"" + *v + "\": invalid syntax");
  co_return n;
}

asio::awaitable<utils::Error> UserRegistrationsIPBlocker::IncrIPReg(uint32_t ip) {
  auto r = co_await rc_->HIncrBy(std::string(kRegUsersKey), std::to_string(ip), 1);
  co_return r.error();
}

asio::awaitable<utils::Result<bool>> UserRegistrationsIPBlocker::IncrIPRegBelow(uint32_t ip,
                                                                          int64_t limit) {
  // A field that is not a number counts 0 here and makes HINCRBY fail: a store fault.
  static constexpr std::string_view kScript =
      "local n = tonumber(redis.call('HGET', KEYS[1], ARGV[1]) or '0') or 0 "
      "if n >= tonumber(ARGV[2]) then return 0 end "
      "redis.call('HINCRBY', KEYS[1], ARGV[1], 1) "
      "return 1";
  std::vector<std::string> args{"EVAL", std::string(kScript), "1", std::string(kRegUsersKey),
                                std::to_string(ip), std::to_string(limit)};
  auto r = co_await rc_->Do(std::move(args));
  if (!r) co_return r.error();
  co_return r->integer == 1;
}

}  // namespace brisend::env
