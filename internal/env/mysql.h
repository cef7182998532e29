// A small MySQL connection pool on MariaDB Connector/C (blocking calls: used from the
// account-merge writer's own thread, or through the blocking pool). SQL runs only as
// prepared statements with bound parameters.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "libs/utils/error.h"

namespace brisend::env {

// Duration text as decimal numbers each with a unit (ns, us, µs, ms, s, m, h): "90s", "1h30m",
// "1.5h", "-2s", "0".
utils::Result<std::chrono::nanoseconds> ParseDuration(std::string_view text);

struct MysqlOptions {
  std::string host;
  int64_t port = 3306;
  std::string user;
  std::string password;
  std::string schema;
  int64_t maxIdleConn = 2;  // <= 0: none kept idle
  int64_t maxOpenConn = 0;  // <= 0: no limit
  std::optional<std::chrono::nanoseconds> connMaxLifetime;
  std::optional<std::chrono::nanoseconds> connMaxIdletime;
  std::chrono::seconds connectTimeout{3};
};

using SqlValue = std::variant<std::nullptr_t, int64_t, uint64_t, std::string>;

class MysqlPool {
 public:
  explicit MysqlPool(MysqlOptions opt);
  ~MysqlPool();
  MysqlPool(const MysqlPool&) = delete;
  MysqlPool& operator=(const MysqlPool&) = delete;

  // Opens (or reuses) a connection and pings it. [thread-safe]
  utils::Error Ping();
  // Runs one prepared statement with bound parameters; gives the affected row count.
  // [thread-safe]; blocks the calling thread.
  utils::Result<uint64_t> Exec(std::string_view sql, const std::vector<SqlValue>& args);

 private:
  struct Conn;
  utils::Result<std::unique_ptr<Conn>> Acquire();
  void Release(std::unique_ptr<Conn> c, bool healthy);

  MysqlOptions opt_;
  std::mutex mu_;
  std::vector<std::unique_ptr<Conn>> idle_;
  int64_t open_ = 0;
};

}  // namespace brisend::env
