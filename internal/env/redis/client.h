// Redis client for coroutines: a small pool of pipelined hiredis connections, each on its
// own strand through the Asio adapter. Commands are built from arguments (binary safe),
// never by pasting text. Every command has a time-out from an Asio timer; a connection that
// failed or timed out is thrown away and dialled again by the next command.
//
//   RedisClient rc(ex, opts);
//   auto v = co_await rc.Get("app.1_2");   // Result<std::string>; ErrNil() when absent
//
// [thread-safe] All methods may be called from any coroutine on any executor; the client must
// outlive the commands in flight and be destroyed after its executor stopped running them.
#pragma once

#include <atomic>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "libs/utils/error.h"

namespace brisend::env::redis {

struct Reply {
  enum class Type { Nil, Status, Integer, String, Array };
  Type type = Type::Nil;
  std::string str;  // Status, String
  int64_t integer = 0;
  std::vector<Reply> elements;
};

struct Options {
  std::string addr = "127.0.0.1:6379";  // host:port
  std::string password;                 // AUTH when not empty
  int64_t db = 0;                       // SELECT when not 0
  int poolSize = 10;                    // connections (at least 1)
  std::chrono::milliseconds dialTimeout{5000};
  std::chrono::milliseconds commandTimeout{3000};
};

// The error of a GET/HGET/LPOP of something that does not exist: "redis: nil".
const utils::Error& ErrNil();
inline bool IsNil(const utils::Error& e) {
  return e == ErrNil();
}

class Conn;

class RedisClient {
 public:
  RedisClient(const boost::asio::any_io_executor& ex, Options opt);
  ~RedisClient();
  RedisClient(const RedisClient&) = delete;
  RedisClient& operator=(const RedisClient&) = delete;

  const Options& GetOptions() const { return opt_; }

  // Any command; a Redis error reply becomes the Error with the server's text.
  boost::asio::awaitable<utils::Result<Reply>> Do(std::vector<std::string> args);

  boost::asio::awaitable<utils::Error> Ping();
  boost::asio::awaitable<utils::Result<std::string>> Get(std::string key);
  // SET; ttl 0 keeps no expiry.
  boost::asio::awaitable<utils::Error> Set(std::string key, std::string value,
                                           std::chrono::seconds ttl = std::chrono::seconds(0));
  boost::asio::awaitable<utils::Result<int64_t>> Incr(std::string key);
  // INCR and, when the key has no expiry yet, EXPIRE ttl, in one atomic script.
  boost::asio::awaitable<utils::Result<int64_t>> IncrExpire(std::string key,
                                                            std::chrono::seconds ttl);
  boost::asio::awaitable<utils::Result<int64_t>> Del(std::vector<std::string> keys);
  boost::asio::awaitable<utils::Result<bool>> Expire(std::string key, std::chrono::seconds ttl);
  // Seconds left: -1 without expiry, -2 when the key is absent.
  boost::asio::awaitable<utils::Result<int64_t>> TTL(std::string key);
  boost::asio::awaitable<utils::Result<bool>> Exists(std::string key);

  boost::asio::awaitable<utils::Result<std::string>> HGet(std::string key, std::string field);
  boost::asio::awaitable<utils::Error> HSet(std::string key, std::string field, std::string value);
  boost::asio::awaitable<utils::Result<int64_t>> HIncrBy(std::string key, std::string field,
                                                         int64_t by);
  boost::asio::awaitable<utils::Result<std::vector<std::pair<std::string, std::string>>>> HGetAll(
      std::string key);
  boost::asio::awaitable<utils::Result<int64_t>> HDel(std::string key, std::string field);

  boost::asio::awaitable<utils::Result<int64_t>> LPush(std::string key,
                                                       std::vector<std::string> values);
  boost::asio::awaitable<utils::Result<int64_t>> RPush(std::string key,
                                                       std::vector<std::string> values);
  boost::asio::awaitable<utils::Result<std::string>> LPop(std::string key);
  boost::asio::awaitable<utils::Result<std::string>> RPop(std::string key);
  boost::asio::awaitable<utils::Result<int64_t>> LLen(std::string key);
  boost::asio::awaitable<utils::Result<std::vector<std::string>>> LRange(std::string key,
                                                                         int64_t start,
                                                                         int64_t stop);
  boost::asio::awaitable<utils::Error> LTrim(std::string key, int64_t start, int64_t stop);

  // Number of subscribers that got the message.
  boost::asio::awaitable<utils::Result<int64_t>> Publish(std::string channel, std::string message);

 private:
  std::shared_ptr<Conn> Pick();
  Options opt_;
  std::vector<std::shared_ptr<Conn>> conns_;
  std::atomic<std::size_t> next_{0};
};

}  // namespace brisend::env::redis
