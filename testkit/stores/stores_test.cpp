#include "testkit/stores/stores.h"

#include <gtest/gtest.h>
#include <hiredis/hiredis.h>

namespace {

bool Ping(uint16_t port) {
  timeval tv{2, 0};
  redisContext* c = redisConnectWithTimeout("127.0.0.1", port, tv);
  bool ok = false;
  if (c && !c->err) {
    auto* r = static_cast<redisReply*>(redisCommand(c, "PING"));
    ok = r && r->type == REDIS_REPLY_STATUS;
    if (r) freeReplyObject(r);
  }
  if (c) redisFree(c);
  return ok;
}

TEST(RedisServer, StartsStopsAndRestartsOnItsPort) {
  testkit::RedisServer srv;
  EXPECT_LT(srv.Port(), 32768);
  EXPECT_TRUE(Ping(srv.Port()));
  srv.Stop();
  EXPECT_FALSE(Ping(srv.Port()));
  srv.Start();
  EXPECT_TRUE(Ping(srv.Port()));
}

TEST(MariaDbServer, RunsStatements) {
  testkit::MariaDbServer db;
  EXPECT_LT(db.Port(), 32768);
  db.Exec("CREATE DATABASE t; CREATE TABLE t.x (a INT PRIMARY KEY, b VARCHAR(8))");
  db.Exec("INSERT INTO x VALUES (1, 'one'), (2, NULL)", "t");
  auto rows = db.Query("SELECT a, b FROM x ORDER BY a", "t");
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows[0][1], "one");
  EXPECT_EQ(rows[1][1], "NULL");
  EXPECT_THROW(db.Exec("SELEKT 1"), std::runtime_error);
}

}  // namespace
