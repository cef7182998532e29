// Wrong-password counter of the user-name login: the business Redis string "u:<name>:pwderr"
// counts the user server's wrong-password answers for one user name; every increment sets
// the key's expiry to the window again, so the window runs from the last wrong password.
// A name whose count reached the limit is refused before any request is sent.
//
// The increment and its expiry are one Redis script (EVAL), so a key can never be left
// counting without an expiry. Reads and writes use the same name: the one the client sent.
//
// [thread-safe] Any task; the store getter is called for each command.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "internal/env/redis/client.h"
#include "libs/utils/error.h"

namespace brisend::username {

inline constexpr std::chrono::seconds kPwdErrWindow{1800};
inline constexpr std::int64_t kPwdErrLimit = 6;

// "u:<name>:pwderr".
std::string PwdErrKey(std::string_view name);

class PwdErrCounter {
 public:
  using Store = std::function<std::shared_ptr<env::redis::RedisClient>()>;
  explicit PwdErrCounter(Store store, std::chrono::seconds window = kPwdErrWindow,
                         std::int64_t limit = kPwdErrLimit)
      : store_(std::move(store)), window_(window), limit_(limit) {}

  // True while the name's count is at the limit or above. No store, a Redis failure, an
  // absent key or a value that is not a number all count as 0.
  boost::asio::awaitable<bool> IsLimited(std::string name) const;
  // Adds one wrong password and sets the expiry to the window, atomically. Returns the
  // store's error (or "redis is not configured").
  boost::asio::awaitable<::utils::Error> Incr(std::string name) const;

 private:
  Store store_;
  std::chrono::seconds window_;
  std::int64_t limit_;
};

// The counter on the business Redis (env::GetBusinessRedisConn).
const PwdErrCounter& DefaultPwdErrCounter();

}  // namespace brisend::username
