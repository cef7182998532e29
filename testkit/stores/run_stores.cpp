// Starts a throw-away redis-server and MariaDB server for local runs and end-to-end scripts,
// prints where they listen, and stops both on SIGINT or SIGTERM.
//   testkit_stores_run            -> "redis 127.0.0.1:P" and "mariadb 127.0.0.1:Q root" lines
//   testkit_stores_run --redis-only
#include <signal.h>

#include <cstdio>
#include <cstring>
#include <exception>
#include <memory>

#include "testkit/stores/stores.h"

int main(int argc, char** argv) {
  bool redisOnly = argc > 1 && std::strcmp(argv[1], "--redis-only") == 0;
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  sigprocmask(SIG_BLOCK, &set, nullptr);
  try {
    testkit::RedisServer redis;
    std::printf("redis %s\n", redis.Addr().c_str());
    std::unique_ptr<testkit::MariaDbServer> db;
    if (!redisOnly) {
      db = std::make_unique<testkit::MariaDbServer>();
      std::printf("mariadb %s:%u %s\n", db->Host().c_str(), db->Port(), db->User().c_str());
    }
    std::fflush(stdout);
    int sig = 0;
    sigwait(&set, &sig);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "%s\n", e.what());
    return 2;
  }
  return 0;
}
