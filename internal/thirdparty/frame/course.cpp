#include "internal/thirdparty/frame/course.h"

#include <openssl/hmac.h>

#include <atomic>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <mutex>
#include <random>

#include "configs/configs.h"
#include "internal/const/const.h"
#include "internal/env/env.h"
#include "internal/pkg/log/log.h"
#include "libs/utils/digest.h"
#include "libs/utils/gofmt.h"

namespace brisend::tp {

namespace {

std::atomic<double> timeScale{1.0};

std::mutex hookMu;
std::function<std::chrono::system_clock::time_point()> clockHook;
std::function<uint64_t(uint64_t)> randomHook;
std::shared_ptr<env::redis::RedisClient> hashStore;

template <class T>
T Snapshot(const T& v) {
  std::lock_guard lk(hookMu);
  return v;
}

boost::asio::awaitable<void> WriteHash(std::shared_ptr<env::redis::RedisClient> rc, std::string key,
                                       std::vector<std::pair<std::string, std::string>> fields,
                                       HashWrite how) {
  if (how == HashWrite::OneHMSet) {
    std::vector<std::string> args{"HMSET", key};
    for (auto& [f, v] : fields) {
      args.push_back(f);
      args.push_back(v);
    }
    (void)co_await rc->Do(std::move(args));
  } else {
    for (auto& [f, v] : fields) (void)co_await rc->HSet(key, f, v);
  }
  (void)co_await rc->Expire(key, kAfterLoginTTL);
}

}  // namespace

std::chrono::milliseconds CallTimeout(std::chrono::milliseconds base) {
  double s = timeScale.load();
  auto ms = static_cast<int64_t>(static_cast<double>(base.count()) * s);
  return std::chrono::milliseconds(ms < 1 ? 1 : ms);
}

httpclient::Context CallContext(std::chrono::milliseconds base) {
  return httpclient::Context::WithTimeout(CallTimeout(base));
}

void SetTimeScaleForTest(double scale) {
  timeScale.store(scale > 0 ? scale : 1.0);
}

std::string URLForLog(std::string_view url) {
  return log::RedactURL(url);
}

utils::Error StepError(std::string_view step, std::string_view url, const utils::Error& cause) {
  return utils::Errorf("%s, url: %s, error: %s", step, URLForLog(url), cause.Text());
}

std::chrono::system_clock::time_point Now() {
  auto c = Snapshot(clockHook);
  return c ? c() : std::chrono::system_clock::now();
}

int64_t NowUnixSeconds() {
  return std::chrono::duration_cast<std::chrono::seconds>(Now().time_since_epoch()).count();
}

int64_t NowUnixMillis() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(Now().time_since_epoch()).count();
}

void SetClockForTest(std::function<std::chrono::system_clock::time_point()> clock) {
  std::lock_guard lk(hookMu);
  clockHook = std::move(clock);
}

uint64_t RandomBelow(uint64_t n) {
  if (n == 0) return 0;
  auto r = Snapshot(randomHook);
  if (r) return r(n) % n;
  static thread_local std::mt19937_64 gen{std::random_device{}()};
  return std::uniform_int_distribution<uint64_t>(0, n - 1)(gen);
}

void SetRandomForTest(std::function<uint64_t(uint64_t)> source) {
  std::lock_guard lk(hookMu);
  randomHook = std::move(source);
}

utils::Error MissingParam(std::string_view name) {
  return utils::Errorf("param(%s) is required", name);
}

utils::Error NoAppError(std::string_view channel, uint32_t appID) {
  return utils::Errorf("get %s appinfo failed, appid: %v", channel, appID);
}

std::string AppRecordKey(uint32_t appID, uint32_t channelID) {
  return "app." + std::to_string(appID) + "_" + std::to_string(channelID);
}

thirdparty::VerifyOutcome RefuseWithMsg(std::string msg, utils::Error err) {
  thirdparty::Result r;
  r.Msg = std::move(msg);
  return {std::move(r), std::move(err)};
}

std::string CodeRefusal(std::string_view code) {
  std::string msg = "系统错误，请稍后重试120(CODE:";
  msg.append(code);
  msg += ')';
  return "return {status=120,msg=" + consts::LuaQuote(msg) + "}";
}

std::string ReauthorizeRefusal() {
  return "return {status=1520,msg=\"登录失败，请重新授权\"}";
}

std::string Md5Upper(std::string_view s) {
  std::string h = utils::Md5Sum(s);
  for (char& c : h) {
    if (c >= 'a' && c <= 'f') c = static_cast<char>(c - 'a' + 'A');
  }
  return h;
}

std::string HmacSha256Hex(std::string_view data, std::string_view key) {
  unsigned char out[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()),
       reinterpret_cast<const unsigned char*>(data.data()), data.size(), out, &n);
  static constexpr char kHex[] = "0123456789abcdef";
  std::string hex;
  hex.reserve(n * 2);
  for (unsigned int i = 0; i < n; ++i) {
    hex += kHex[out[i] >> 4];
    hex += kHex[out[i] & 15];
  }
  return hex;
}

uint16_t UserFromOf(std::string_view name) {
  return configs::GetUserFrom(name);
}

std::function<void(uint32_t)> AfterLoginHash(
    boost::asio::any_io_executor ex, std::vector<std::pair<std::string, std::string>> fields,
    HashWrite how) {
  return [ex = std::move(ex), fields = std::move(fields), how](uint32_t userID) {
    std::shared_ptr<env::redis::RedisClient> rc = Snapshot(hashStore);
    if (!rc) rc = env::GetBusinessRedisConn();
    if (!rc) return;
    boost::asio::co_spawn(ex, WriteHash(rc, "user_" + std::to_string(userID), fields, how),
                          boost::asio::detached);
  };
}

void SetHashStoreForTest(std::shared_ptr<env::redis::RedisClient> rc) {
  std::lock_guard lk(hookMu);
  hashStore = std::move(rc);
}

}  // namespace brisend::tp
