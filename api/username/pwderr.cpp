// Wrong-password counter on the business Redis.
#include "api/username/pwderr.h"

#include <charconv>

#include "internal/env/env.h"

namespace brisend::username {
namespace {

// INCR, then EXPIRE with the window, in one step: both happen or neither does.
constexpr std::string_view kIncrScript =
    "local n = redis.call('INCR', KEYS[1]) "
    "redis.call('EXPIRE', KEYS[1], ARGV[1]) "
    "return n";

}  // namespace

std::string PwdErrKey(std::string_view name) {
  std::string k = "u:";
  k.append(name);
  k.append(":pwderr");
  return k;
}

boost::asio::awaitable<bool> PwdErrCounter::IsLimited(std::string name) const {
  // An empty getter and a getter that returns null end the same way: no client, so the name counts
  // as not limited.
  auto rc = store_ ? store_() : nullptr;
  if (!rc) co_return false;
  auto v = co_await rc->Get(PwdErrKey(name));
  if (!v) co_return false;
  std::int64_t n = 0;
  const std::string& s = *v;
  // The whole value has to parse: "10" gives 10, while "10x" stops before the end and "many" fails
  // at once, and both of these let the login through.
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), n);
  if (ec != std::errc{} || end != s.data() + s.size()) co_return false;
  co_return n >= limit_;
}

boost::asio::awaitable<::utils::Error> PwdErrCounter::Incr(std::string name) const {
  auto rc = store_ ? store_() : nullptr;
  if (!rc) co_return ::utils::Error("redis is not configured");
  // "1" is the number of keys, so the next argument becomes KEYS[1] and the window in seconds
  // ARGV[1].
  std::vector<std::string> args{"EVAL", std::string(kIncrScript), "1", PwdErrKey(name),
                                std::to_string(window_.count())};
  auto r = co_await rc->Do(std::move(args));
  if (!r) co_return r.error();
  co_return ::utils::Error{};
}

const PwdErrCounter& DefaultPwdErrCounter() {
  // The getter is stored here but not run, so building this static needs no connection.
  static const PwdErrCounter c([] { return env::GetBusinessRedisConn(); });
  return c;
}

}  // namespace brisend::username
