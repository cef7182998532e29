#include "internal/env/env.h"

#include <gtest/gtest.h>
#include <librdkafka/rdkafka.h>
#include <librdkafka/rdkafka_mock.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <fstream>
#include <thread>

#include "internal/pkg/log/log.h"
#include "testkit/stores/stores.h"

namespace brisend::env {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;

// An io_context run by two threads for the life of a test.
struct Loop {
  asio::io_context ioc;
  asio::executor_work_guard<asio::io_context::executor_type> guard{ioc.get_executor()};
  std::vector<std::thread> ts;
  Loop() {
    for (int i = 0; i < 2; ++i) ts.emplace_back([this] { ioc.run(); });
  }
  ~Loop() {
    Stop();
    ioc.stop();
    for (auto& t : ts) t.join();
    Release();  // the handles go before the io_context they were made on
  }
  template <class T>
  T Run(asio::awaitable<T> a) {
    auto wrap = [](asio::awaitable<T> in) -> asio::awaitable<std::optional<T>> {
      co_return co_await std::move(in);
    };
    return *asio::co_spawn(ioc, wrap(std::move(a)), asio::use_future).get();
  }
};

// Waits (up to 20 s) until pred holds, re-checking every few milliseconds.
template <class P>
bool Eventually(P pred) {
  auto deadline = std::chrono::steady_clock::now() + 20s;
  while (std::chrono::steady_clock::now() < deadline) {
    if (pred()) return true;
    std::this_thread::sleep_for(5ms);
  }
  return pred();
}

configs::EntityRedis RedisSection(const testkit::RedisServer& s, int db) {
  configs::EntityRedis r;
  r.Addr = s.Addr();
  r.DBName = db;
  r.PoolSize = 2;
  return r;
}

asio::awaitable<int64_t> NumSub(RedisClient& rc, std::string channel) {
  std::vector<std::string> cmd{"PUBSUB", "NUMSUB", std::move(channel)};
  auto r = co_await rc.Do(cmd);
  if (!r || r->elements.size() != 2) co_return -1;
  co_return r->elements[1].integer;
}

TEST(EnvInit, RefusedRedisStopsStartUp) {
  Loop loop;
  configs::EnvOpt opt;
  configs::EntityRedis r;
  r.Addr = "127.0.0.1:" + std::to_string(testkit::PickFreePort());
  opt.WechatAppInfoRedisOpt = r;
  opt.BusinessRedisOpt = r;
  auto err = Init(opt, loop.ioc.get_executor());
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Text().rfind(
                "init app info redis client: init wechat app info redis clien error: dial tcp", 0),
            0u)
      << err.Text();
}

TEST(EnvInit, BadMysqlDurationStopsStartUp) {
  testkit::RedisServer redis;
  Loop loop;
  configs::EnvOpt opt;
  opt.WechatAppInfoRedisOpt = RedisSection(redis, 0);
  opt.BusinessRedisOpt = RedisSection(redis, 1);
  configs::EntityMysql m;
  m.Host = "127.0.0.1";
  m.Port = 1;
  m.ConnMaxLifetime = "ten minutes";
  opt.MysqlOpt = m;
  auto err = Init(opt, loop.ioc.get_executor());
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Text().rfind("init mysql conn: invalid connmaxlifetime: ", 0), 0u) << err.Text();
}

TEST(EnvInit, MysqlDownStopsStartUp) {
  testkit::RedisServer redis;
  Loop loop;
  configs::EnvOpt opt;
  opt.WechatAppInfoRedisOpt = RedisSection(redis, 0);
  opt.BusinessRedisOpt = RedisSection(redis, 1);
  configs::EntityMysql m;
  m.Host = "127.0.0.1";
  m.Port = testkit::PickFreePort();  // nothing listens
  m.User = "root";
  m.ConnMaxIdletime = "5m";
  opt.MysqlOpt = m;
  auto err = Init(opt, loop.ioc.get_executor());
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Text().rfind("init mysql conn: failed to create mysql connection: ", 0), 0u)
      << err.Text();
}

TEST(EnvInit, StoresCachesAndSubscriptionsAgainstRealServers) {
  testkit::RedisServer redis;
  testkit::MariaDbServer db;
  db.Exec(
      "CREATE DATABASE login; CREATE TABLE login.channel_acc_merge (userid INT UNSIGNED, appid INT "
      "UNSIGNED, channelid INT UNSIGNED, created_at VARCHAR(10), userfrom SMALLINT UNSIGNED, "
      "username VARCHAR(64), channel_acc_username VARCHAR(64), PRIMARY KEY (userid, channelid))");
  std::string dir = testkit::MakeTempDir("brisend-env-");
  std::string seed = dir + "/Redis8Old.json";
  std::ofstream(seed)
      << R"({"1_2":{"app_id":"seed","app_key":"k","versions":[1]},"n":null,"bad":5})";
  Loop loop;
  log::Capture cap;
  configs::EnvOpt opt;
  opt.WechatAppInfoRedisOpt = RedisSection(redis, 0);
  opt.BusinessRedisOpt = RedisSection(redis, 1);
  configs::EntityMysql m;
  m.Host = db.Host();
  m.Port = db.Port();
  m.User = db.User();
  m.Password = db.Password();
  m.Schema = "login";
  m.MaxIdleConn = 2;
  m.ConnMaxLifetime = "1h30m";
  opt.MysqlOpt = m;
  opt.KQTestUser["7"] = 1;
  opt.ChannelAccMerge.Channels[30].ReservedUserfrom = 4;
  // Business data present before start.
  RedisClient biz(loop.ioc.get_executor(), [&] {
    redis::Options o;
    o.addr = redis.Addr();
    o.db = 1;
    return o;
  }());
  RedisClient app(loop.ioc.get_executor(), [&] {
    redis::Options o;
    o.addr = redis.Addr();
    return o;
  }());
  ASSERT_FALSE(loop.Run(biz.HSet("testusers", " 42\r\n", "x")));
  InitOptions io;
  io.seedFile = seed;
  ASSERT_FALSE(Init(opt, loop.ioc.get_executor(), io));
  testkit::RemoveTree(dir);
  ASSERT_NE(GetSqlDB(), nullptr);
  EXPECT_EQ(GetKafkaProducer(), nullptr);
  EXPECT_FALSE(kafka::SendMessage(GetKafkaProducer().get(), "t", "x"));  // no producer: no error

  // Seed entries under the short key serve every record key with that ending.
  auto a = loop.Run(GetAppInfo("app.1_2"));
  ASSERT_TRUE(a);
  EXPECT_EQ(a->AppID, "seed");
  EXPECT_EQ(a->Versions, nlohmann::json::array({1}));
  auto js = loop.Run(GetAppInfo("app.js.1_2"));
  ASSERT_TRUE(js);
  EXPECT_EQ(js->AppID, "seed");
  auto miss = loop.Run(GetAppInfo("app.9_9"));
  ASSERT_FALSE(miss);
  EXPECT_TRUE(redis::IsNil(miss.error()));
  ASSERT_FALSE(loop.Run(app.Set("app.5_6", "{not json")));
  EXPECT_FALSE(loop.Run(GetAppInfo("app.5_6")));  // decode error returned, nothing cached

  // "updateappinfo" re-reads the named key from Redis.
  ASSERT_FALSE(loop.Run(app.Set("app.1_2", R"({"app_id":"redis","app_key":"0123456789abcdef"})")));
  ASSERT_TRUE(Eventually([&] { return loop.Run(NumSub(app, "updateappinfo")) == 1; }));
  ASSERT_TRUE(loop.Run(app.Publish("updateappinfo", "app.1_2")));
  EXPECT_TRUE(Eventually([&] {
    auto r = loop.Run(GetAppInfo("app.1_2"));
    return r && r->AppID == "redis";
  }));
  EXPECT_EQ(loop.Run(GetAppInfo("app.js.1_2"))->AppID, "seed");
  // A message naming a key Redis does not hold is logged; the entry in hand stays.
  ASSERT_TRUE(loop.Run(app.Publish("updateappinfo", "app.1_2.gone")));
  EXPECT_TRUE(Eventually(
      [&] { return cap.Text().find("fetch app info error: redis: nil") != std::string::npos; }));

  // Test users: the configured one until the first reload, the trimmed hash field always.
  EXPECT_TRUE(IsTestUser(7));
  EXPECT_TRUE(IsTestUser(42));
  EXPECT_FALSE(IsTestUser(8));
  ASSERT_TRUE(Eventually([&] { return loop.Run(NumSub(biz, "updatetestusers")) == 1; }));
  ASSERT_TRUE(loop.Run(biz.Publish("updatetestusers", "")));
  EXPECT_TRUE(Eventually([&] { return !IsTestUser(7); }));
  EXPECT_TRUE(IsTestUser(42));

  // Device weights.
  ASSERT_FALSE(loop.Run(biz.HSet("userweight", "dev1", "15")));
  ASSERT_FALSE(loop.Run(biz.HSet("userweight", "dev2", "1x")));
  EXPECT_EQ(loop.Run(GetWeight("dev1")), 15);
  EXPECT_EQ(loop.Run(GetWeight("dev2")), 0);
  EXPECT_EQ(loop.Run(GetWeight("nodev")), 0);

  // Per-IP registrations.
  auto* ipb = DefaultUserRegistrationsIPBlocker();
  ASSERT_NE(ipb, nullptr);
  auto c0 = loop.Run(ipb->IPRegCount(0x7f000001));
  EXPECT_TRUE(c0 && *c0 == 0);
  EXPECT_FALSE(loop.Run(ipb->IncrIPReg(0x7f000001)));
  EXPECT_FALSE(loop.Run(ipb->IncrIPReg(0x7f000001)));
  auto c2 = loop.Run(ipb->IPRegCount(0x7f000001));
  EXPECT_TRUE(c2 && *c2 == 2);
  auto field = loop.Run(biz.HGet("regusers", "2130706433"));
  EXPECT_TRUE(field && *field == "2");
  ASSERT_FALSE(loop.Run(biz.HSet("regusers", "1", "many")));
  EXPECT_FALSE(loop.Run(ipb->IPRegCount(1)));

  // Account merge: rows written with REPLACE; a full queue drops with a Warn line.
  auto* am = DefaultAccMerge();
  ASSERT_NE(am, nullptr);
  EXPECT_EQ(am->GetChannelSetting(30)->ReservedUserfrom, 4);
  EXPECT_FALSE(am->GetChannelSetting(31));
  AccRecord r{1001, 5, 30, 9, "wx_abc", "chan'; DROP TABLE channel_acc_merge; --"};
  am->AddRecord(r);
  r.Username = "wx_new";
  am->AddRecord(r);  // same keys: replaces
  ASSERT_TRUE(Eventually([&] {
    auto rows = db.Query("SELECT username FROM channel_acc_merge", "login");
    return rows.size() == 1 && rows[0][0] == "wx_new";
  }));
  auto rows = db.Query(
      "SELECT userid, appid, channelid, created_at, userfrom, channel_acc_username FROM "
      "channel_acc_merge",
      "login");
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0][0], "1001");
  EXPECT_EQ(rows[0][2], "30");
  EXPECT_EQ(rows[0][3], LocalDate(std::chrono::system_clock::now()));
  EXPECT_EQ(rows[0][4], "9");
  EXPECT_EQ(rows[0][5], "chan'; DROP TABLE channel_acc_merge; --");
  am->Pause(true);
  for (int i = 0; i < 101; ++i) {
    r.UserID = 2000 + i;
    am->AddRecord(r);
  }
  EXPECT_EQ(am->Queued(), AccMerge::kQueueRoom);
  EXPECT_NE(cap.Text().find("acc_merge_not_catchup"), std::string::npos);
  EXPECT_NE(cap.Text().find("UserID:2100"), std::string::npos);
  am->Pause(false);
  EXPECT_TRUE(Eventually([&] { return am->Queued() == 0; }));
}

TEST(EnvInit, KafkaReportsReachTheLog) {
  testkit::RedisServer redis;
  char errbuf[256];
  rd_kafka_t* rk = rd_kafka_new(RD_KAFKA_PRODUCER, rd_kafka_conf_new(), errbuf, sizeof errbuf);
  rd_kafka_mock_cluster_t* mc = rd_kafka_mock_cluster_new(rk, 1);
  ASSERT_EQ(rd_kafka_mock_topic_create(mc, "events", 1, 1), RD_KAFKA_RESP_ERR_NO_ERROR);
  ASSERT_EQ(rd_kafka_mock_topic_create(mc, "denied", 1, 1), RD_KAFKA_RESP_ERR_NO_ERROR);
  std::string boot = rd_kafka_mock_cluster_bootstraps(mc);
  {
    Loop loop;
    log::Capture cap;
    log::SetLevel("debug");
    configs::EnvOpt opt;
    opt.WechatAppInfoRedisOpt = RedisSection(redis, 0);
    opt.BusinessRedisOpt = RedisSection(redis, 1);
    configs::EntityKafka k;
    k.Brokers = {boot};
    k.Topic = "events";
    opt.KafkaOpt = k;
    ASSERT_FALSE(Init(opt, loop.ioc.get_executor()));
    auto p = GetKafkaProducer();
    ASSERT_NE(p, nullptr);
    EXPECT_FALSE(p->SendMessage("events", R"({"uid":1})"));
    p->Stop();  // flush: both reports are in the log now
    constexpr int16_t kProduceApi = 0;
    rd_kafka_mock_push_request_errors(mc, kProduceApi, 1,
                                      RD_KAFKA_RESP_ERR_TOPIC_AUTHORIZATION_FAILED);
    EXPECT_EQ(p->SendMessage("denied", "x").Text(), "please new producer first");
    std::string text = cap.Text();
    EXPECT_NE(text.find(R"(produce kafka msg: {"uid":1})"), std::string::npos) << text;
  }
  // A rejected topic gives one Error line naming it.
  {
    Loop loop;
    log::Capture cap;
    configs::EnvOpt opt;
    opt.WechatAppInfoRedisOpt = RedisSection(redis, 0);
    opt.BusinessRedisOpt = RedisSection(redis, 1);
    configs::EntityKafka k;
    k.Brokers = {boot};
    opt.KafkaOpt = k;
    ASSERT_FALSE(Init(opt, loop.ioc.get_executor()));
    constexpr int16_t kProduceApi = 0;
    rd_kafka_mock_push_request_errors(mc, kProduceApi, 1,
                                      RD_KAFKA_RESP_ERR_TOPIC_AUTHORIZATION_FAILED);
    EXPECT_FALSE(GetKafkaProducer()->SendMessage("denied", "x"));
    GetKafkaProducer()->Stop();
    std::string text = cap.Text();
    EXPECT_NE(
        text.find("produce kafka msg error: kafka: Failed to produce message to topic denied: "),
        std::string::npos)
        << text;
  }
  rd_kafka_mock_cluster_destroy(mc);
  rd_kafka_destroy(rk);
}

TEST(EnvUnits, NextLocalMidnight) {
  setenv("TZ", "Asia/Shanghai", 1);
  tzset();
  std::tm tm{};
  tm.tm_year = 2026 - 1900;
  tm.tm_mon = 11;
  tm.tm_mday = 21;
  tm.tm_hour = 23;
  tm.tm_min = 59;
  tm.tm_isdst = -1;
  auto t = std::chrono::system_clock::from_time_t(std::mktime(&tm));
  EXPECT_EQ(NextLocalMidnight(t) - t, std::chrono::minutes(1));
  tm.tm_hour = 0;
  tm.tm_min = 0;
  auto midnight = std::chrono::system_clock::from_time_t(std::mktime(&tm));
  EXPECT_EQ(NextLocalMidnight(midnight) - midnight, std::chrono::hours(24));
}

TEST(EnvUnits, ParseDurationTable) {
  struct {
    const char* in;
    int64_t ns;
    bool ok;
  } cases[] = {{"90s", 90'000'000'000, true},
               {"1h30m", 5'400'000'000'000, true},
               {"1.5h", 5'400'000'000'000, true},
               {"300ms", 300'000'000, true},
               {"-2s", -2'000'000'000, true},
               {"0", 0, true},
               {"10", 0, false},
               {"ten minutes", 0, false},
               {"", 0, false},
               {"5x", 0, false},
               {"1..5s", 0, false}};
  for (const auto& c : cases) {
    auto d = ParseDuration(c.in);
    EXPECT_EQ(bool(d), c.ok) << c.in;
    if (d && c.ok) {
      EXPECT_EQ(d->count(), c.ns) << c.in;
    }
  }
}

TEST(EnvUnits, SeedTextErrorsAreLoggedAndSkipped) {
  log::Capture cap;
  AppInfoCache c(nullptr);
  c.Seed("");
  c.Seed("{not json");
  EXPECT_NE(cap.Text().find("load old redis data error: "), std::string::npos);
  c.Seed(R"({"a":{"app_id":7},"b":{"app_id":"8"},"c":null,"d":"x"})");
  EXPECT_EQ(c.Size(), 1u);
}

TEST(EnvUnits, AppInfoRecordTypes) {
  EXPECT_TRUE(ParseAppInfoText(R"({"app_id":"1","versions":{"a":1},"other":2})"));
  EXPECT_FALSE(ParseAppInfoText(R"({"app_id":1})"));
  EXPECT_FALSE(ParseAppInfoText("[]"));
  EXPECT_FALSE(ParseAppInfoText("\xff"));
}

}  // namespace
}  // namespace brisend::env
