// Throw-away store servers for tests and local runs: a redis-server and a MariaDB server,
// each on a free loopback port below 32768 with its data in a fresh temp folder, stopped
// (and the folder removed) when the object goes away. Works from gtest or any program.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <string>
#include <vector>

namespace testkit {

// A child process started with its output sent to a log file.
class ChildProcess {
 public:
  ChildProcess() = default;
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;
  ~ChildProcess() { Stop(); }

  // Starts argv[0] (searched along PATH and the sbin folders) with the rest as arguments.
  void Start(const std::vector<std::string>& argv, const std::string& log_file);
  // True while the child has not exited (a zombie counts as exited, and is reaped).
  bool Running();
  // SIGTERM, then SIGKILL after a grace period; waits for the exit. Safe to call twice.
  void Stop();
  pid_t Pid() const { return pid_; }

 private:
  pid_t pid_ = -1;
};

// Picks a loopback port below 32768 that nothing listens on right now.
uint16_t PickFreePort();
// Makes a fresh folder under TMPDIR (or /tmp); removed by RemoveTree.
std::string MakeTempDir(const std::string& prefix);
void RemoveTree(const std::string& dir);

class RedisServer {
 public:
  // Starts the server and waits until it answers PING; throws std::runtime_error when it
  // cannot be started.
  RedisServer();
  ~RedisServer();
  RedisServer(const RedisServer&) = delete;
  RedisServer& operator=(const RedisServer&) = delete;

  uint16_t Port() const { return port_; }
  std::string Host() const { return "127.0.0.1"; }
  // "127.0.0.1:port", the form of the `addr` setting.
  std::string Addr() const;
  // Stops the server (a store outage); Start brings it back on the same port, empty.
  void Stop();
  void Start();
  bool Running() { return proc_.Running(); }

 private:
  void Launch();
  std::string dir_;
  uint16_t port_ = 0;
  ChildProcess proc_;
};

class MariaDbServer {
 public:
  // Initialises a data folder, starts mariadbd and waits until it accepts a login of
  // `User()` over TCP; throws std::runtime_error when it cannot be started.
  MariaDbServer();
  ~MariaDbServer();
  MariaDbServer(const MariaDbServer&) = delete;
  MariaDbServer& operator=(const MariaDbServer&) = delete;

  uint16_t Port() const { return port_; }
  std::string Host() const { return "127.0.0.1"; }
  std::string User() const { return "root"; }
  std::string Password() const { return ""; }
  // Runs SQL statements (a test's own schema set-up) over a fresh TCP connection; throws
  // std::runtime_error with the server's message on failure.
  void Exec(const std::string& sql, const std::string& schema = "") const;
  // Rows of a query as text cells (NULL reads as "NULL").
  std::vector<std::vector<std::string>> Query(const std::string& sql,
                                              const std::string& schema = "") const;
  void Stop();

 private:
  std::string dir_;
  uint16_t port_ = 0;
  ChildProcess proc_;
};

}  // namespace testkit
