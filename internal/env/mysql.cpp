#include "internal/env/mysql.h"

#include <mysql.h>

#include <cmath>
#include <condition_variable>
#include <cstring>

namespace brisend::env {

utils::Result<std::chrono::nanoseconds> ParseDuration(std::string_view text) {
  auto bad = [&] { return utils::Error("time: invalid duration \"" + std::string(text) + "\""); };
  std::string_view s = text;
  bool neg = false;
  if (!s.empty() && (s[0] == '-' || s[0] == '+')) {
    neg = s[0] == '-';
    s.remove_prefix(1);
  }
  if (s == "0") return std::chrono::nanoseconds(0);
  if (s.empty()) return bad();
  long double total = 0;
  while (!s.empty()) {
    std::size_t i = 0;
    bool digits = false;
    while (i < s.size() && (std::isdigit(static_cast<unsigned char>(s[i])) || s[i] == '.')) {
      if (s[i] != '.') digits = true;
      ++i;
    }
    if (!digits) return bad();
    std::string num(s.substr(0, i));
    if (std::count(num.begin(), num.end(), '.') > 1) return bad();
    s.remove_prefix(i);
    std::size_t u = 0;
    while (u < s.size() && !std::isdigit(static_cast<unsigned char>(s[u])) && s[u] != '.') ++u;
    std::string_view unit = s.substr(0, u);
    s.remove_prefix(u);
    long double mul;
    if (unit == "ns")
      mul = 1;
    else if (unit == "us" || unit == "\xc2\xb5s" || unit == "\xce\xbcs")
      mul = 1e3;
    else if (unit == "ms")
      mul = 1e6;
    else if (unit == "s")
      mul = 1e9;
    else if (unit == "m")
      mul = 60e9;
    else if (unit == "h")
      mul = 3600e9;
    else
      return unit.empty()
                 ? utils::Error("time: missing unit in duration \"" + std::string(text) + "\"")
                 : bad();
    total += std::stold(num) * mul;
    if (total > 9.2e18L) return bad();
  }
  auto ns = static_cast<int64_t>(std::llround(static_cast<double>(total)));
  return std::chrono::nanoseconds(neg ? -ns : ns);
}

struct MysqlPool::Conn {
  MYSQL* m = nullptr;
  std::chrono::steady_clock::time_point created, lastUsed;
  ~Conn() {
    if (m) mysql_close(m);
  }
};

MysqlPool::MysqlPool(MysqlOptions opt) : opt_(std::move(opt)) {}
MysqlPool::~MysqlPool() = default;

utils::Result<std::unique_ptr<MysqlPool::Conn>> MysqlPool::Acquire() {
  auto now = std::chrono::steady_clock::now();
  {
    std::lock_guard lk(mu_);
    while (!idle_.empty()) {
      auto c = std::move(idle_.back());
      idle_.pop_back();
      bool old = opt_.connMaxLifetime && opt_.connMaxLifetime->count() > 0 &&
                 now - c->created > *opt_.connMaxLifetime;
      bool stale = opt_.connMaxIdletime && opt_.connMaxIdletime->count() > 0 &&
                   now - c->lastUsed > *opt_.connMaxIdletime;
      if (!old && !stale) return c;
      --open_;
    }
    if (opt_.maxOpenConn > 0 && open_ >= opt_.maxOpenConn) {
      return utils::Error("mysql: too many open connections");
    }
    ++open_;
  }
  auto c = std::make_unique<Conn>();
  c->m = mysql_init(nullptr);
  if (!c->m) {
    std::lock_guard lk(mu_);
    --open_;
    return utils::Error("mysql: out of memory");
  }
  unsigned proto = MYSQL_PROTOCOL_TCP;
  unsigned timeout = static_cast<unsigned>(opt_.connectTimeout.count());
  mysql_options(c->m, MYSQL_OPT_PROTOCOL, &proto);
  mysql_options(c->m, MYSQL_OPT_CONNECT_TIMEOUT, &timeout);
  mysql_options(c->m, MYSQL_OPT_READ_TIMEOUT, &timeout);
  mysql_options(c->m, MYSQL_OPT_WRITE_TIMEOUT, &timeout);
  mysql_options(c->m, MYSQL_SET_CHARSET_NAME, "utf8mb4");
  if (!mysql_real_connect(c->m, opt_.host.c_str(), opt_.user.c_str(), opt_.password.c_str(),
                          opt_.schema.empty() ? nullptr : opt_.schema.c_str(),
                          static_cast<unsigned>(opt_.port), nullptr, 0)) {
    utils::Error err("dial tcp " + opt_.host + ":" + std::to_string(opt_.port) + ": " +
                     mysql_error(c->m));
    std::lock_guard lk(mu_);
    --open_;
    return err;
  }
  c->created = c->lastUsed = now;
  return c;
}

void MysqlPool::Release(std::unique_ptr<Conn> c, bool healthy) {
  std::lock_guard lk(mu_);
  if (healthy && opt_.maxIdleConn > 0 && static_cast<int64_t>(idle_.size()) < opt_.maxIdleConn) {
    c->lastUsed = std::chrono::steady_clock::now();
    idle_.push_back(std::move(c));
    return;
  }
  --open_;
}

utils::Error MysqlPool::Ping() {
  auto c = Acquire();
  if (!c) return c.error();
  bool ok = mysql_ping((*c)->m) == 0;
  utils::Error err =
      ok ? utils::Error() : utils::Error(std::string("mysql: ") + mysql_error((*c)->m));
  Release(std::move(*c), ok);
  return err;
}

utils::Result<uint64_t> MysqlPool::Exec(std::string_view sql, const std::vector<SqlValue>& args) {
  auto c = Acquire();
  if (!c) return c.error();
  MYSQL* m = (*c)->m;
  MYSQL_STMT* st = mysql_stmt_init(m);
  if (!st) {
    Release(std::move(*c), false);
    return utils::Error("mysql: out of memory");
  }
  auto fail = [&](bool conn_ok) -> utils::Error {
    utils::Error e(std::string("mysql: ") + mysql_stmt_error(st));
    mysql_stmt_close(st);
    Release(std::move(*c), conn_ok);
    return e;
  };
  if (mysql_stmt_prepare(st, sql.data(), sql.size()) != 0) return fail(false);
  if (mysql_stmt_param_count(st) != args.size()) {
    mysql_stmt_close(st);
    Release(std::move(*c), true);
    return utils::Error("mysql: wrong number of statement arguments");
  }
  std::vector<MYSQL_BIND> binds(args.size());
  std::vector<int64_t> ints(args.size());
  std::vector<unsigned long> lens(args.size());
  std::memset(binds.data(), 0, sizeof(MYSQL_BIND) * binds.size());
  for (std::size_t i = 0; i < args.size(); ++i) {
    auto& b = binds[i];
    if (std::holds_alternative<std::nullptr_t>(args[i])) {
      b.buffer_type = MYSQL_TYPE_NULL;
    } else if (auto* v = std::get_if<int64_t>(&args[i])) {
      ints[i] = *v;
      b.buffer_type = MYSQL_TYPE_LONGLONG;
      b.buffer = &ints[i];
    } else if (auto* u = std::get_if<uint64_t>(&args[i])) {
      ints[i] = static_cast<int64_t>(*u);
      b.buffer_type = MYSQL_TYPE_LONGLONG;
      b.buffer = &ints[i];
      b.is_unsigned = 1;
    } else {
      const auto& s = std::get<std::string>(args[i]);
      lens[i] = s.size();
      b.buffer_type = MYSQL_TYPE_STRING;
      b.buffer = const_cast<char*>(s.data());
      b.buffer_length = s.size();
      b.length = &lens[i];
    }
  }
  if (!binds.empty() && mysql_stmt_bind_param(st, binds.data()) != 0) return fail(true);
  if (mysql_stmt_execute(st) != 0) {
    unsigned e = mysql_stmt_errno(st);
    return fail(e < 2000);  // client-side errors (2xxx) mean the connection is gone
  }
  uint64_t rows = mysql_stmt_affected_rows(st);
  mysql_stmt_close(st);
  Release(std::move(*c), true);
  return rows;
}

}  // namespace brisend::env
