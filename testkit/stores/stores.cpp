// Start and stop of the throw-away redis-server and mariadbd instances.
#include "testkit/stores/stores.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <hiredis/hiredis.h>
#include <mysql.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <random>
#include <sstream>
#include <stdexcept>
#include <thread>
#include <unordered_set>

namespace testkit {
namespace {

using Clock = std::chrono::steady_clock;

std::string FindProgram(const std::string& name) {
  if (name.find('/') != std::string::npos) return name;
  std::string path = std::getenv("PATH") ? std::getenv("PATH") : "";
  path += ":/usr/sbin:/sbin:/usr/local/sbin:/usr/bin";
  std::stringstream ss(path);
  std::string dir;
  while (std::getline(ss, dir, ':')) {
    if (dir.empty()) continue;
    std::string p = dir + "/" + name;
    if (::access(p.c_str(), X_OK) == 0) return p;
  }
  return name;
}

std::string ReadTail(const std::string& file) {
  std::ifstream in(file);
  std::stringstream ss;
  ss << in.rdbuf();
  std::string s = ss.str();
  if (s.size() > 2000) s = s.substr(s.size() - 2000);
  return s;
}

void Sleep(int ms) {
  std::this_thread::sleep_for(std::chrono::milliseconds(ms));
}

}  // namespace

void ChildProcess::Start(const std::vector<std::string>& argv, const std::string& log_file) {
  Stop();
  std::string prog = FindProgram(argv.at(0));
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  int fd = ::open(log_file.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
  if (fd < 0) throw std::runtime_error("open " + log_file + ": " + std::strerror(errno));
  pid_t parent = ::getpid();
  pid_t pid = ::fork();
  if (pid < 0) {
    ::close(fd);
    throw std::runtime_error(std::string("fork: ") + std::strerror(errno));
  }
  if (pid == 0) {
    // The server dies with the test process even when that one crashes.
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    if (::getppid() != parent) ::_exit(127);
    ::dup2(fd, 1);
    ::dup2(fd, 2);
    int devnull = ::open("/dev/null", O_RDONLY);
    if (devnull >= 0) ::dup2(devnull, 0);
    sigset_t none;
    sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
    ::execv(prog.c_str(), args.data());
    ::_exit(127);
  }
  ::close(fd);
  pid_ = pid;
}

bool ChildProcess::Running() {
  if (pid_ <= 0) return false;
  int status = 0;
  pid_t r = ::waitpid(pid_, &status, WNOHANG);
  if (r == 0) return true;
  pid_ = -1;  // exited (reaped now) or not our child any more
  return false;
}

void ChildProcess::Stop() {
  if (pid_ <= 0) return;
  ::kill(pid_, SIGTERM);
  auto deadline = Clock::now() + std::chrono::seconds(10);
  while (Running()) {
    if (Clock::now() > deadline) {
      ::kill(pid_, SIGKILL);
      int status = 0;
      ::waitpid(pid_, &status, 0);
      pid_ = -1;
      break;
    }
    Sleep(10);
  }
}

namespace {
// Whether nothing holds the port on the IPv4 loopback, nor on the wildcard of both families
// (what a dual-stack listener binds).
bool PortFree(uint16_t port) {
  int s = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (s < 0) return false;
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bool ok = ::bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  ::close(s);
  if (!ok) return false;
  int s6 = ::socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (s6 < 0) return true;  // no IPv6 here
  int off = 0;
  ::setsockopt(s6, IPPROTO_IPV6, IPV6_V6ONLY, &off, sizeof off);
  sockaddr_in6 a6{};
  a6.sin6_family = AF_INET6;
  a6.sin6_port = htons(port);
  a6.sin6_addr = in6addr_any;
  ok = ::bind(s6, reinterpret_cast<sockaddr*>(&a6), sizeof a6) == 0;
  ::close(s6);
  return ok;
}
}  // namespace

uint16_t PickFreePort() {
  static thread_local std::mt19937 rng(std::random_device{}() ^ static_cast<unsigned>(::getpid()));
  // Ports this process handed out already: one picked here but not yet bound by its user
  // still looks free, and must not go to a second user of this process.
  static std::mutex mu;
  static std::unordered_set<uint16_t> handedOut;
  std::uniform_int_distribution<int> dist(12000, 32000);
  for (int i = 0; i < 200; ++i) {
    auto port = static_cast<uint16_t>(dist(rng));
    {
      std::lock_guard lk(mu);
      if (handedOut.size() > 8000) handedOut.clear();
      if (!handedOut.insert(port).second) continue;
    }
    if (PortFree(port)) return port;
  }
  throw std::runtime_error("no free loopback port found");
}

std::string MakeTempDir(const std::string& prefix) {
  const char* base = std::getenv("TMPDIR");
  std::string tmpl = std::string(base && *base ? base : "/tmp") + "/" + prefix + "XXXXXX";
  std::vector<char> buf(tmpl.begin(), tmpl.end());
  buf.push_back('\0');
  if (!::mkdtemp(buf.data()))
    throw std::runtime_error("mkdtemp: " + std::string(std::strerror(errno)));
  return buf.data();
}

void RemoveTree(const std::string& dir) {
  if (dir.empty()) return;
  std::error_code ec;
  std::filesystem::remove_all(dir, ec);
}

// ---- redis ----

RedisServer::RedisServer() : dir_(MakeTempDir("brisend-redis-")) {
  try {
    Launch();
  } catch (...) {
    RemoveTree(dir_);
    throw;
  }
}

RedisServer::~RedisServer() {
  proc_.Stop();
  RemoveTree(dir_);
}

std::string RedisServer::Addr() const {
  return "127.0.0.1:" + std::to_string(port_);
}

void RedisServer::Stop() {
  proc_.Stop();
}

void RedisServer::Start() {
  if (proc_.Running()) return;
  Launch();
}

void RedisServer::Launch() {
  bool keep_port = port_ != 0;
  std::string last;
  for (int attempt = 0; attempt < 8; ++attempt) {
    if (!keep_port || attempt > 3) port_ = PickFreePort();
    std::string log = dir_ + "/redis.log";
    proc_.Start({"redis-server", "--bind", "127.0.0.1", "--port", std::to_string(port_), "--save",
                 "", "--appendonly", "no", "--dir", dir_, "--daemonize", "no"},
                log);
    auto deadline = Clock::now() + std::chrono::seconds(15);
    while (Clock::now() < deadline && proc_.Running()) {
      timeval tv{1, 0};
      redisContext* c = redisConnectWithTimeout("127.0.0.1", port_, tv);
      if (c && !c->err) {
        auto* r = static_cast<redisReply*>(redisCommand(c, "PING"));
        bool ok = r && r->type == REDIS_REPLY_STATUS && std::string(r->str, r->len) == "PONG";
        if (r) freeReplyObject(r);
        redisFree(c);
        if (ok) return;
      } else if (c) {
        redisFree(c);
      }
      Sleep(10);
    }
    last = ReadTail(log);
    proc_.Stop();
    Sleep(50);  // a restart on the same port may race the old socket
  }
  throw std::runtime_error("redis-server did not start: " + last);
}

// ---- mariadb ----

namespace {

MYSQL* Connect(uint16_t port, const std::string& schema, bool multi, std::string* err) {
  MYSQL* m = mysql_init(nullptr);
  if (!m) {
    *err = "mysql_init failed";
    return nullptr;
  }
  unsigned proto = MYSQL_PROTOCOL_TCP;
  unsigned timeout = 2;
  mysql_options(m, MYSQL_OPT_PROTOCOL, &proto);
  mysql_options(m, MYSQL_OPT_CONNECT_TIMEOUT, &timeout);
  // A listener that accepts and never greets (another test's fake on a reused port) must not
  // hold the probe.
  unsigned io = 10;
  mysql_options(m, MYSQL_OPT_READ_TIMEOUT, &io);
  mysql_options(m, MYSQL_OPT_WRITE_TIMEOUT, &io);
  if (!mysql_real_connect(m, "127.0.0.1", "root", "", schema.empty() ? nullptr : schema.c_str(),
                          port, nullptr, multi ? CLIENT_MULTI_STATEMENTS : 0)) {
    *err = "[" + std::to_string(mysql_errno(m)) + "] " + mysql_error(m);
    mysql_close(m);
    return nullptr;
  }
  return m;
}

// The error number that Connect put in front of its text ("[1130] ..."); 0 when none.
unsigned mysql_errno_of(const std::string& err) {
  if (err.size() < 3 || err[0] != '[') return 0;
  return static_cast<unsigned>(std::strtoul(err.c_str() + 1, nullptr, 10));
}

// Makes root@127.0.0.1 a superuser without a password, over the unix socket.
bool GrantLoopbackRoot(const std::string& socket, std::string* err) {
  MYSQL* m = mysql_init(nullptr);
  if (!m) return false;
  unsigned proto = MYSQL_PROTOCOL_SOCKET;
  mysql_options(m, MYSQL_OPT_PROTOCOL, &proto);
  if (!mysql_real_connect(m, "localhost", "root", "", nullptr, 0, socket.c_str(), 0)) {
    *err += std::string("\nsocket: ") + mysql_error(m);
    mysql_close(m);
    return false;
  }
  bool ok = true;
  for (const char* q : {"CREATE USER IF NOT EXISTS 'root'@'127.0.0.1' IDENTIFIED BY ''",
                        "GRANT ALL PRIVILEGES ON *.* TO 'root'@'127.0.0.1' WITH GRANT OPTION",
                        "FLUSH PRIVILEGES"}) {
    if (mysql_query(m, q) != 0) {
      *err += std::string("\ngrant: ") + mysql_error(m);
      ok = false;
      break;
    }
  }
  mysql_close(m);
  return ok;
}

}  // namespace

MariaDbServer::MariaDbServer() : dir_(MakeTempDir("brisend-mariadb-")) {
  try {
    std::string data = dir_ + "/data";
    bool root = ::geteuid() == 0;
    std::string user = root ? "root" : (std::getenv("USER") ? std::getenv("USER") : "");
    std::vector<std::string> install = {
        "mariadb-install-db", "--no-defaults",
        "--datadir=" + data,  "--auth-root-authentication-method=normal",
        "--skip-test-db",     "--skip-name-resolve"};
    if (!user.empty()) install.push_back("--user=" + user);
    ChildProcess inst;
    inst.Start(install, dir_ + "/install.log");
    auto deadline = Clock::now() + std::chrono::seconds(60);
    while (inst.Running() && Clock::now() < deadline) Sleep(20);
    inst.Stop();
    if (!std::filesystem::exists(data + "/mysql")) {
      throw std::runtime_error("mariadb-install-db failed: " + ReadTail(dir_ + "/install.log"));
    }
    std::string last;
    for (int attempt = 0; attempt < 5; ++attempt) {
      port_ = PickFreePort();
      std::vector<std::string> args = {"mariadbd",
                                       "--no-defaults",
                                       "--datadir=" + data,
                                       "--bind-address=127.0.0.1",
                                       "--port=" + std::to_string(port_),
                                       "--socket=" + dir_ + "/mysqld.sock",
                                       "--pid-file=" + dir_ + "/mysqld.pid",
                                       "--skip-name-resolve",
                                       "--skip-log-bin",
                                       "--innodb-buffer-pool-size=16M"};
      if (root) args.push_back("--user=root");
      proc_.Start(args, dir_ + "/mariadbd.log");
      deadline = Clock::now() + std::chrono::seconds(30);
      bool granted = false;
      while (Clock::now() < deadline && proc_.Running()) {
        std::string err;
        if (MYSQL* m = Connect(port_, "", false, &err)) {
          mysql_close(m);
          return;
        }
        last = err;
        // The installer does not always leave root an entry for 127.0.0.1 (seen when several
        // installs run at once); give it one over the server's own socket.
        if (!granted && mysql_errno_of(err) == 1130) granted = GrantLoopbackRoot(dir_ + "/mysqld.sock", &last);
        Sleep(20);
      }
      last += "\n" + ReadTail(dir_ + "/mariadbd.log");
      proc_.Stop();
    }
    throw std::runtime_error("mariadbd did not start: " + last);
  } catch (...) {
    proc_.Stop();
    RemoveTree(dir_);
    throw;
  }
}

MariaDbServer::~MariaDbServer() {
  proc_.Stop();
  RemoveTree(dir_);
}

void MariaDbServer::Stop() {
  proc_.Stop();
}

void MariaDbServer::Exec(const std::string& sql, const std::string& schema) const {
  (void)Query(sql, schema);
}

std::vector<std::vector<std::string>> MariaDbServer::Query(const std::string& sql,
                                                           const std::string& schema) const {
  std::string err;
  MYSQL* m = Connect(port_, schema, true, &err);
  if (!m) throw std::runtime_error("connect: " + err);
  std::vector<std::vector<std::string>> rows;
  if (mysql_real_query(m, sql.data(), sql.size()) != 0) {
    err = mysql_error(m);
    mysql_close(m);
    throw std::runtime_error("query: " + err);
  }
  for (;;) {
    if (MYSQL_RES* res = mysql_store_result(m)) {
      unsigned n = mysql_num_fields(res);
      while (MYSQL_ROW row = mysql_fetch_row(res)) {
        unsigned long* len = mysql_fetch_lengths(res);
        std::vector<std::string> r;
        for (unsigned i = 0; i < n; ++i)
          r.emplace_back(row[i] ? std::string(row[i], len[i]) : "NULL");
        rows.push_back(std::move(r));
      }
      mysql_free_result(res);
    }
    int next = mysql_next_result(m);
    if (next > 0) {
      err = mysql_error(m);
      mysql_close(m);
      throw std::runtime_error("query: " + err);
    }
    if (next < 0) break;
  }
  mysql_close(m);
  return rows;
}

}  // namespace testkit
