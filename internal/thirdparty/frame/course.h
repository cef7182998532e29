// The common course of a verification, as pieces each verifier uses: required parameters,
// the application's channel credentials, the deadline of outside calls, the refusal texts,
// the account-name helpers and the after-login hash.
//
//   boost::asio::awaitable<thirdparty::VerifyOutcome> Verify(thirdparty::Params& p) override {
//     if (::utils::Error e = tp::Require(p, "uid", "token")) co_return tp::Refuse(e);
//     const App* app = tp::FindApp(apps_, p.Node().AppID);
//     if (!app) co_return tp::Refuse(tp::NoAppError("xiaomi", p.Node().AppID));
//     std::string url = tp::FillURL(verifyURL_, app->id, p.Get("token"));
//     auto body = co_await ::utils::Get(tp::CallContext(), url, params, headers, true);
//     if (!body) co_return tp::Refuse(tp::StepError("get failed", url, body.error()));
//     ...
//     if (code != 0) co_return tp::RefuseWithMsg(tp::CodeRefusal(code), ::utils::Errorf(...));
//     thirdparty::Result r; ... co_return tp::Accept(std::move(r));
//   }
//
// Any thread; the test hooks are set before verifications run.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <chrono>
#include <concepts>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "internal/pkg/httpclient/engine.h"
#include "internal/pkg/thirdparty/thirdparty.h"
#include "libs/utils/error.h"

namespace brisend::env::redis {
class RedisClient;
}

namespace brisend::tp {

// ---- outside calls ----------------------------------------------------------------------

inline constexpr std::chrono::milliseconds kCallTimeout{4000};
// The deadline of one outside call: base (4 s as a rule; 3 s for a role callback) times the
// test scale.
std::chrono::milliseconds CallTimeout(std::chrono::milliseconds base = kCallTimeout);
// A context ending CallTimeout(base) from now, for ::utils::Get/Post/PostMap and HTTPRequest.
httpclient::Context CallContext(std::chrono::milliseconds base = kCallTimeout);
// Tests: every deadline is multiplied by scale (1 restores).
void SetTimeScaleForTest(double scale);

// "<step>, url: <url without its query>, error: <cause>"; the query may carry a secret.
::utils::Error StepError(std::string_view step, std::string_view url, const ::utils::Error& cause);
// The URL without user info, query and fragment, for error texts and log lines.
std::string URLForLog(std::string_view url);

// ---- clock and random source (signatures that depend on them are tested with fixed ones) -

std::chrono::system_clock::time_point Now();
int64_t NowUnixSeconds();
int64_t NowUnixMillis();
// Tests: a fixed clock; null restores the system clock.
void SetClockForTest(std::function<std::chrono::system_clock::time_point()> clock);
// A pseudo-random number in [0, n) (n > 0), not for secrets.
uint64_t RandomBelow(uint64_t n);
// Tests: a fixed source; null restores the default.
void SetRandomForTest(std::function<uint64_t(uint64_t n)> source);

// ---- parameters -------------------------------------------------------------------------

// "param(<name>) is required".
::utils::Error MissingParam(std::string_view name);
// The first of the names whose parameter is empty, as MissingParam; no error when all are set.
template <class... N>
::utils::Error Require(const thirdparty::Params& p, const N&... names) {
  ::utils::Error err;
  ((err ? void() : (p.Get(names).empty() ? void(err = MissingParam(names)) : void())), ...);
  return err;
}

// ---- the application's channel credentials ----------------------------------------------

// The entry of the session's application in a section's `apps` map; null when none.
template <class Map, class K>
const typename Map::mapped_type* FindApp(const Map& apps, const K& key) {
  auto it = apps.find(key);
  return it == apps.end() ? nullptr : &it->second;
}
// "get <channel> appinfo failed, appid: <appID>".
::utils::Error NoAppError(std::string_view channel, uint32_t appID);
// "app.<appID>_<channelID>": the application record's key (env::GetAppInfo).
std::string AppRecordKey(uint32_t appID, uint32_t channelID);

// ---- outcomes and refusal texts -----------------------------------------------------------

inline thirdparty::VerifyOutcome Accept(thirdparty::Result r) {
  return {std::move(r), {}};
}
// A refusal without a reply text: the pipeline answers its default text and logs err.
inline thirdparty::VerifyOutcome Refuse(::utils::Error err) {
  return {std::nullopt, std::move(err)};
}
// A refusal whose reply text reaches the client unchanged; err goes only to the log.
thirdparty::VerifyOutcome RefuseWithMsg(std::string msg, ::utils::Error err);

// return {status=120,msg="系统错误，请稍后重试120(CODE:<code>)"}; a text code is escaped, so
// what a channel answers cannot change the reply text's shape.
std::string CodeRefusal(std::string_view code);
template <std::integral T>
std::string CodeRefusal(T code) {
  return CodeRefusal(std::string_view(std::to_string(code)));
}
// return {status=1520,msg="登录失败，请重新授权"}
std::string ReauthorizeRefusal();

// ---- the identity -----------------------------------------------------------------------

// nick when not empty, else fallback (most channels name the player by the account name).
inline std::string NickOr(std::string_view nick, std::string_view fallback) {
  return std::string(nick.empty() ? fallback : nick);
}
// Upper-case hex MD5 of the text (32 characters).
std::string Md5Upper(std::string_view s);
// Lower-case hex HMAC-SHA256 of data under key (64 characters).
std::string HmacSha256Hex(std::string_view data, std::string_view key);
// The user-from code of a name in the "userfrom" table; 0 when absent.
uint16_t UserFromOf(std::string_view name);

// ---- after-login hash ---------------------------------------------------------------------

enum class HashWrite { EachField, OneHMSet };

inline constexpr std::chrono::seconds kAfterLoginTTL{86400};

// An AfterLogin callback writing fields into "user_<userID>" on the business Redis (HSET per
// field, or one HMSET), then EXPIRE 86400 s. It starts the writes on ex and returns at once;
// their outcome is not checked. ex is the request's executor (co_await this_coro::executor).
std::function<void(uint32_t)> AfterLoginHash(
    boost::asio::any_io_executor ex, std::vector<std::pair<std::string, std::string>> fields,
    HashWrite how = HashWrite::OneHMSet);
// Tests: the Redis the hash writes go to (null: env's business Redis).
void SetHashStoreForTest(std::shared_ptr<env::redis::RedisClient> rc);

}  // namespace brisend::tp
