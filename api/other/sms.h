// SMS verification codes: issuing a code to a phone number (`Captcha`) and checking a
// submitted one (`verifySMS`).
//
// Business Redis, per phone number as the client sent it:
//   "sms:data:<n>"  list of SMS records as JSON {"Code":"0427","Timestamp":<unix s>}, newest
//                   first; expires at 23:59:59 local time of the day its first code was pushed
//   "sms:stat:<n>"  hash: "<code>" = 1 once the code was used, "wrong:<code>" = wrong tries
//                   against it; re-armed to 23:59:59 local time at every write
//
// Each step that reads and writes these keys is one Lua script, so concurrent requests for
// one number see one order: the three request limits and the push of the new code
// (Reserve), and the whole check of a submitted code with its marking (Check). A code is
// accepted once, only while it is the newest of its number, for `expire` seconds, and dies
// after kMaxWrongTries wrong tries. Codes come from the system's cryptographic random source.
//
// [thread-safe] Any task; SetSMSDeps only at start-up or in tests.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "api/other/other.h"
#include "configs/env_opt.h"
#include "internal/env/redis/client.h"

namespace brisend::other {

inline constexpr std::string_view kSMSDataPrefix = "sms:data:";
inline constexpr std::string_view kSMSStatPrefix = "sms:stat:";
inline constexpr std::int64_t kTenMinutes = 600;
inline constexpr int kMaxWrongTries = 5;

// One issued code.
struct SMS {
  std::string Code;
  std::int64_t Timestamp = 0;  // Unix seconds when issued
};
std::string SMSJSON(const SMS& s);

// Seconds from now until 23:59:59 of now's local day; 0 at that second.
std::int64_t SecondsToEndOfDay(std::chrono::system_clock::time_point now);
// The four decimal digits of r (0..9999), leading zeros kept.
std::string CaptchaCode(std::uint32_t r);
// A uniform value 0..9999 from the cryptographic random source.
std::uint32_t RandomCaptcha();

class SMSStore {
 public:
  using Store = std::function<std::shared_ptr<env::redis::RedisClient>()>;
  explicit SMSStore(Store store) : store_(std::move(store)) {}

  enum class Limit { None, Daily, Repeat, TooOften };
  struct Reservation {
    Limit limit = Limit::None;
    std::int64_t count = 0;    // codes of the day before this one
    std::int64_t surplus = 0;  // seconds still to wait (Repeat)
  };
  // Tests the daily, interval and ten-minute limits against the number's list and, when all
  // pass, pushes rec (giving a new list its end-of-day expiry); one atomic step.
  boost::asio::awaitable<::utils::Result<Reservation>> Reserve(std::string phone, SMS rec,
                                                               configs::EntitySMS opt,
                                                               std::int64_t ttl) const;
  // After the SMS went out: clears the marks an earlier code of the same digits left.
  boost::asio::awaitable<::utils::Error> Commit(std::string phone, std::string code) const;
  // Takes back a pushed record whose SMS could not be sent.
  boost::asio::awaitable<::utils::Error> Withdraw(std::string phone, SMS rec) const;

  enum class Verdict { Accepted, NoCode, Unreadable, Expired, Wrong, Used, Dead };
  // Checks code against the newest record and marks it used when accepted; one atomic step.
  boost::asio::awaitable<::utils::Result<Verdict>> Check(std::string phone, std::string code,
                                                         std::int64_t now, std::int64_t expire,
                                                         std::int64_t ttl) const;

 private:
  Store store_;
};

// Collaborators; empty members use the process's own (tests replace them).
struct SMSDeps {
  const SMSStore* store = nullptr;  // null: the business Redis
  std::function<std::chrono::system_clock::time_point()> now;
  std::function<std::uint32_t()> random;  // 0..9999
  // Sends one SMS; null: SendCaptcha.
  std::function<boost::asio::awaitable<::utils::Error>(std::string phone, std::string code)> send;
  // The `sms` section; null: the configuration's.
  std::function<const configs::EntitySMS*()> opt;
};
void SetSMSDeps(SMSDeps d);

// Issues a code to phone; the text is the reply in every case, the error names a refusal.
boost::asio::awaitable<ReplyText> Captcha(std::string phone);
// Checks code for the number username: an empty text and no error mean it was accepted and
// is now used.
boost::asio::awaitable<ReplyText> verifySMS(std::string username, std::string code);
// Sends one SMS with the code through the gateway of the `alidayu` section.
boost::asio::awaitable<::utils::Error> SendCaptcha(std::string phone, std::string code);

}  // namespace brisend::other
