// SMS verification codes on the business Redis and the SMS gateway.
#include "api/other/sms.h"

#include <openssl/rand.h>

#include <ctime>
#include <nlohmann/json.hpp>

#include "api/other/deps.h"
#include "configs/configs.h"
#include "internal/const/const.h"
#include "internal/env/env.h"
#include "internal/pkg/alidayu/alidayu.h"
#include "internal/pkg/utils/check.h"

namespace brisend::other {
namespace {

constexpr std::string_view kReplyNoPhone = "return {status=119,msg=\"手机号码不能为空\"}";
constexpr std::string_view kReplyBadPhone = "return {status=120,msg=\"手机号码格式错误120\"}";
constexpr std::string_view kReplyFailed = "return {status=120,msg=\"获取验证码失败\"}";
constexpr std::string_view kReplyDaily =
    "return {status=120,msg=\"本日验证码获取次数已达上限，请明日再试\"}";
constexpr std::string_view kReplyTooOften =
    "return {status=120,msg=\"验证码获取过于频繁，请您稍后再试\"}";
constexpr std::string_view kReplyExpired =
    "return {status=100,msg=\"短信验证码已过期，请重新获取\"}";
constexpr std::string_view kReplyWrong = "return {status=100,msg=\"短信验证码错误，请重新输入\"}";
constexpr std::string_view kReplyUsed =
    "return {status=100,msg=\"短信验证码已被使用，请重新获取\"}";

// The longest gateway answer kept in an error text.
constexpr std::size_t kMaxAnswerText = 512;

// KEYS: data list. ARGV: now, interval, daily_limit, ten_min_limit, record, ttl.
// Returns {limit, count, surplus}: limit 0 pushed, 1 daily, 2 repeat, 3 too often.
constexpr std::string_view kReserveScript = R"lua(
local function stamp(v)
  if not v then return 0 end
  local ok, r = pcall(cjson.decode, v)
  if not ok or type(r) ~= 'table' then return 0 end
  return tonumber(r['Timestamp']) or 0
end
local now = tonumber(ARGV[1])
local n = redis.call('LLEN', KEYS[1])
if n >= tonumber(ARGV[3]) then return {1, n, 0} end
local surplus = tonumber(ARGV[2]) + stamp(redis.call('LINDEX', KEYS[1], 0)) - now
if surplus > 0 then return {2, n, surplus} end
local ten = tonumber(ARGV[4])
if ten > 0 then
  local v = redis.call('LINDEX', KEYS[1], ten - 1)
  if v and now - stamp(v) <= 600 then return {3, n, 0} end
end
redis.call('LPUSH', KEYS[1], ARGV[5])
if n == 0 then redis.call('EXPIRE', KEYS[1], ARGV[6]) end
return {0, n, 0}
)lua";

// KEYS: data list, stat hash. ARGV: now, expire, code, ttl, max wrong tries.
// Returns 0 accepted, 1 no code, 2 unreadable, 3 expired, 4 wrong, 5 used, 6 dead.
constexpr std::string_view kCheckScript = R"lua(
local v = redis.call('LINDEX', KEYS[1], 0)
if not v then return 1 end
local ok, r = pcall(cjson.decode, v)
if not ok or type(r) ~= 'table' then return 2 end
local c = tostring(r['Code'])
local ts = tonumber(r['Timestamp']) or 0
if tonumber(ARGV[1]) - ts > tonumber(ARGV[2]) then return 3 end
local wf = 'wrong:' .. c
if (tonumber(redis.call('HGET', KEYS[2], wf) or '0') or 0) >= tonumber(ARGV[5]) then return 6 end
if ARGV[3] ~= c then
  redis.call('HINCRBY', KEYS[2], wf, 1)
  redis.call('EXPIRE', KEYS[2], ARGV[4])
  return 4
end
if redis.call('HEXISTS', KEYS[2], c) == 1 then return 5 end
redis.call('HSET', KEYS[2], c, 1)
redis.call('EXPIRE', KEYS[2], ARGV[4])
return 0
)lua";

DepsHolder<SMSDeps>& Deps() {
  static DepsHolder<SMSDeps> d;
  return d;
}

const SMSStore& DefaultStore() {
  static const SMSStore s([] { return env::GetBusinessRedisConn(); });
  return s;
}

// The SMS-code form: status, msg and data with interval and surplus.
std::string CodeForm(int status, std::string_view msg, std::int64_t interval,
                     std::int64_t surplus) {
  std::string out = "return {status=" + std::to_string(status) + ",msg=" + consts::LuaQuote(msg);
  out += ",data={interval=" + std::to_string(interval) + ",surplus=" + std::to_string(surplus) +
         "}}";
  return out;
}

ReplyText Reply(std::string_view text, std::string_view err) {
  return ReplyText{std::string(text), ::utils::Error(std::string(err))};
}

bool FourDigits(std::string_view code) {
  if (code.size() != 4) return false;
  for (char c : code)
    if (c < '0' || c > '9') return false;
  return true;
}

std::int64_t UnixSeconds(std::chrono::system_clock::time_point t) {
  return std::chrono::duration_cast<std::chrono::seconds>(t.time_since_epoch()).count();
}

}  // namespace

std::string SMSJSON(const SMS& s) {
  nlohmann::ordered_json j;
  j["Code"] = s.Code;
  j["Timestamp"] = s.Timestamp;
  return j.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

std::int64_t SecondsToEndOfDay(std::chrono::system_clock::time_point now) {
  const std::time_t t = std::chrono::system_clock::to_time_t(now);
  const std::time_t end = std::chrono::system_clock::to_time_t(env::NextLocalMidnight(now)) - 1;
  return end > t ? static_cast<std::int64_t>(end - t) : 0;
}

std::string CaptchaCode(std::uint32_t r) {
  char buf[8];
  std::snprintf(buf, sizeof buf, "%04u", static_cast<unsigned>(r % 10000));
  return buf;
}

std::uint32_t RandomCaptcha() {
  // Rejection sampling keeps the ten thousand values equally likely.
  constexpr std::uint32_t kLimit = 0xFFFFFFFFu - 0xFFFFFFFFu % 10000u;
  for (;;) {
    std::uint32_t v = 0;
    if (RAND_bytes(reinterpret_cast<unsigned char*>(&v), sizeof v) != 1)
      throw std::runtime_error("random source failed");
    if (v < kLimit) return v % 10000u;
  }
}

boost::asio::awaitable<::utils::Result<SMSStore::Reservation>> SMSStore::Reserve(
    std::string phone, SMS rec, configs::EntitySMS opt, std::int64_t ttl) const {
  auto rc = store_ ? store_() : nullptr;
  if (!rc) co_return ::utils::Error("redis is not configured");
  std::vector<std::string> args{"EVAL",
                                std::string(kReserveScript),
                                "1",
                                std::string(kSMSDataPrefix) + phone,
                                std::to_string(rec.Timestamp),
                                std::to_string(opt.Interval),
                                std::to_string(opt.DailyLimit),
                                std::to_string(opt.TenMinLimit),
                                SMSJSON(rec),
                                std::to_string(ttl)};
  auto r = co_await rc->Do(std::move(args));
  if (!r) co_return r.error();
  if (r->type != env::redis::Reply::Type::Array || r->elements.size() != 3)
    co_return ::utils::Error("unexpected reply");
  Reservation out;
  switch (r->elements[0].integer) {
    case 0: out.limit = Limit::None; break;
    case 1: out.limit = Limit::Daily; break;
    case 2: out.limit = Limit::Repeat; break;
    default: out.limit = Limit::TooOften; break;
  }
  out.count = r->elements[1].integer;
  out.surplus = r->elements[2].integer;
  co_return out;
}

boost::asio::awaitable<::utils::Error> SMSStore::Commit(std::string phone, std::string code) const {
  auto rc = store_ ? store_() : nullptr;
  if (!rc) co_return ::utils::Error("redis is not configured");
  std::vector<std::string> args{"HDEL", std::string(kSMSStatPrefix) + phone, code,
                                "wrong:" + code};
  auto r = co_await rc->Do(std::move(args));
  co_return r.error();
}

boost::asio::awaitable<::utils::Error> SMSStore::Withdraw(std::string phone, SMS rec) const {
  auto rc = store_ ? store_() : nullptr;
  if (!rc) co_return ::utils::Error("redis is not configured");
  std::vector<std::string> args{"LREM", std::string(kSMSDataPrefix) + phone, "1", SMSJSON(rec)};
  auto r = co_await rc->Do(std::move(args));
  co_return r.error();
}

boost::asio::awaitable<::utils::Result<SMSStore::Verdict>> SMSStore::Check(
    std::string phone, std::string code, std::int64_t now, std::int64_t expire,
    std::int64_t ttl) const {
  auto rc = store_ ? store_() : nullptr;
  if (!rc) co_return ::utils::Error("redis is not configured");
  std::vector<std::string> args{"EVAL",
                                std::string(kCheckScript),
                                "2",
                                std::string(kSMSDataPrefix) + phone,
                                std::string(kSMSStatPrefix) + phone,
                                std::to_string(now),
                                std::to_string(expire),
                                std::move(code),
                                std::to_string(ttl),
                                std::to_string(kMaxWrongTries)};
  auto r = co_await rc->Do(std::move(args));
  if (!r) co_return r.error();
  if (r->type != env::redis::Reply::Type::Integer) co_return ::utils::Error("unexpected reply");
  switch (r->integer) {
    case 0: co_return Verdict::Accepted;
    case 1: co_return Verdict::NoCode;
    case 2: co_return Verdict::Unreadable;
    case 3: co_return Verdict::Expired;
    case 4: co_return Verdict::Wrong;
    case 5: co_return Verdict::Used;
    default: co_return Verdict::Dead;
  }
}

void SetSMSDeps(SMSDeps d) {
  Deps().Set(std::move(d));
}

boost::asio::awaitable<::utils::Error> SendCaptcha(std::string phone, std::string code) {
  const auto& o = configs::GetEnvOpt().AlidayuOpt;
  if (!o) co_return ::utils::Error("alidayu is not configured");
  alidayu::Account acc{o->Key, o->Secret, o->Endpoint};
  nlohmann::ordered_json param;
  param["code"] = code;
  param["product"] = o->Product;
  alidayu::Message m{std::move(phone), o->Sign, o->Template,
                     param.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace)};
  auto r = co_await alidayu::Send(std::move(acc), std::move(m), std::chrono::system_clock::now());
  if (!r) co_return r.error();
  if (!r->success) {
    std::string text = std::move(r->response);
    if (text.size() > kMaxAnswerText) text.resize(kMaxAnswerText);
    if (text.empty()) text = "sms gateway refused";
    co_return ::utils::Error(std::move(text));
  }
  co_return ::utils::Error{};
}

boost::asio::awaitable<ReplyText> Captcha(std::string phone) {
  if (phone.empty()) co_return Reply(kReplyNoPhone, "param(phone) is required");
  if (!utils::CheckPhone(phone)) co_return Reply(kReplyBadPhone, "bad phone number");

  const SMSDeps deps = Deps().Get();
  const configs::EntitySMS* opt = deps.opt ? deps.opt() : configs::GetSMSOpt();
  if (!opt) co_return Reply(kReplyFailed, "sms is not configured");
  if (!deps.send && !configs::GetEnvOpt().AlidayuOpt)
    co_return Reply(kReplyFailed, "alidayu is not configured");
  const SMSStore& store = deps.store ? *deps.store : DefaultStore();
  const auto now = deps.now ? deps.now() : std::chrono::system_clock::now();

  SMS rec{CaptchaCode(deps.random ? deps.random() : RandomCaptcha()), UnixSeconds(now)};
  auto res = co_await store.Reserve(phone, rec, *opt, SecondsToEndOfDay(now));
  if (!res) co_return ReplyText{std::string(kReplyFailed), res.error()};
  switch (res->limit) {
    case SMSStore::Limit::Daily: co_return Reply(kReplyDaily, "daily limit");
    case SMSStore::Limit::Repeat:
      co_return ReplyText{CodeForm(301, "请不要重复发送", opt->Interval, res->surplus),
                          ::utils::Error("repeat")};
    case SMSStore::Limit::TooOften: co_return Reply(kReplyTooOften, "too often");
    case SMSStore::Limit::None: break;
  }

  ::utils::Error sent;
  if (deps.send)
    sent = co_await deps.send(phone, rec.Code);
  else
    sent = co_await SendCaptcha(phone, rec.Code);
  if (sent) {
    // Not sent: the code is not kept, and the request does not count against the limits.
    ::utils::Error w = co_await store.Withdraw(phone, rec);
    if (w) sent = ::utils::Error(sent.Text() + " (withdraw: " + w.Text() + ")");
    co_return ReplyText{std::string(kReplyFailed), sent};
  }
  // The marks of an earlier code with the same digits would otherwise hold for this one; a
  // failure here only leaves such a mark.
  (void)co_await store.Commit(phone, rec.Code);
  co_return ReplyText{CodeForm(0, "done", opt->Interval, opt->Interval), {}};
}

boost::asio::awaitable<ReplyText> verifySMS(std::string username, std::string code) {
  const SMSDeps deps = Deps().Get();
  const configs::EntitySMS* opt = deps.opt ? deps.opt() : configs::GetSMSOpt();
  if (!opt) co_return Reply(kReplyStatus120, "sms is not configured");
  // A code that cannot be one is wrong without a look at the store.
  if (!FourDigits(code)) co_return Reply(kReplyWrong, "code is wrong");
  const SMSStore& store = deps.store ? *deps.store : DefaultStore();
  const auto now = deps.now ? deps.now() : std::chrono::system_clock::now();
  auto v = co_await store.Check(username, std::move(code), UnixSeconds(now), opt->Expire,
                                SecondsToEndOfDay(now));
  if (!v) co_return ReplyText{std::string(kReplyStatus120), v.error()};
  switch (*v) {
    case SMSStore::Verdict::Accepted: co_return ReplyText{};
    case SMSStore::Verdict::NoCode:
      co_return ReplyText{std::string(kReplyStatus120), env::redis::ErrNil()};
    case SMSStore::Verdict::Unreadable: co_return Reply(kReplyStatus120, "bad code record");
    case SMSStore::Verdict::Expired: co_return Reply(kReplyExpired, "code is expired");
    case SMSStore::Verdict::Wrong: co_return Reply(kReplyWrong, "code is wrong");
    case SMSStore::Verdict::Used: co_return Reply(kReplyUsed, "code is used");
    case SMSStore::Verdict::Dead: co_return Reply(kReplyExpired, "code has too many wrong tries");
  }
  co_return Reply(kReplyStatus120, "unknown verdict");
}

}  // namespace brisend::other
