/*
 * Keeps one entry per application ID, each caching the token read from Redis under that ID. A
 * request finds or creates its entry, then loads it or waits for a load in progress. The event in
 * loading_ marks a running load and wakes its waiters. Two kinds of mutex are involved, one for
 * the map and one per entry, and neither is held while Redis or an event is awaited.
 */
#include "internal/pkg/wxtoken/wxtoken.h"

#include <boost/asio/this_coro.hpp>
#include <optional>

#include "internal/pkg/log/log.h"
#include "libs/asio_impl/event.h"

namespace brisend::wxtoken {

namespace asio = boost::asio;

class TokenMaintainerSingleApp {
 public:
  TokenMaintainerSingleApp(std::string appId, std::shared_ptr<env::redis::RedisClient> rc,
                           Clock now)
      : appId_(std::move(appId)), redisClient_(std::move(rc)), now_(std::move(now)) {}

  std::string Token() {
    std::lock_guard lk(mu_);
    return accessTokenCache_;
  }

  // Waits for a load in progress, if any.
  asio::awaitable<void> WaitLoad() {
    std::shared_ptr<asiox::Event> running;
    {
      std::lock_guard lk(mu_);
      // The copied pointer keeps the event alive after the loader clears loading_, so the wait can
      // happen outside the lock.
      running = loading_;
    }
    if (running) co_await running->Wait();
  }

  // One load passes the guard; callers arriving while it runs wait for it, then do nothing.
  asio::awaitable<void> Refresh() {
    std::shared_ptr<asiox::Event> running;
    std::shared_ptr<asiox::Event> mine;
    {
      std::lock_guard lk(mu_);
      if (loading_) {
        running = loading_;
      } else if (loadedAt_ && now_() < *loadedAt_ + TokenMaintainer::kGuard) {
        co_return;  // guard shut
      } else {
        // Stamped before the read, so a failed load shuts the guard too. The comparison is strict:
        // a load at 100 s blocks until 110 s, when the next one may start.
        loadedAt_ = now_();
        // Awaiting the coroutine's own executor completes without suspending, so the mutex is not
        // held across a suspension.
        mine = loading_ = std::make_shared<asiox::Event>(co_await asio::this_coro::executor);
      }
    }
    if (running) {
      co_await running->Wait();
      co_return;
    }
    log::SInfof("TokenMaintainerSingleApp.RefreshToken for app %s", appId_);
    auto got = co_await redisClient_->Get(appId_);
    {
      std::lock_guard lk(mu_);
      if (got) accessTokenCache_ = std::move(*got);
      // The token is stored and loading_ cleared before Set wakes anyone, so woken callers read
      // the new result; mine still holds the event.
      loading_.reset();
    }
    if (got) log::SInfof("access token of app %s loaded from redis", appId_);
    mine->Set();
  }

 private:
  std::string appId_;
  std::shared_ptr<env::redis::RedisClient> redisClient_;
  Clock now_;
  std::mutex mu_;
  std::string accessTokenCache_;
  std::optional<std::chrono::steady_clock::time_point> loadedAt_;  // the guard
  std::shared_ptr<asiox::Event> loading_;
};

// An empty clock is replaced by the steady clock; every entry gets a copy.
TokenMaintainer::TokenMaintainer(std::shared_ptr<env::redis::RedisClient> redisClient, Clock now)
    : redisClient_(std::move(redisClient)),
      now_(now ? std::move(now) : Clock([] { return std::chrono::steady_clock::now(); })) {}

TokenMaintainer::~TokenMaintainer() = default;

std::shared_ptr<TokenMaintainerSingleApp> TokenMaintainer::Entry(const std::string& appId,
                                                                 bool& created) {
  std::lock_guard lk(mu_);
  auto it = appsM_.find(appId);
  // Lookup and insert share one lock, so just one caller per ID sees created as true.
  created = it == appsM_.end();
  if (!created) return it->second;
  auto e = std::make_shared<TokenMaintainerSingleApp>(appId, redisClient_, now_);
  appsM_.emplace(appId, e);
  return e;
}

asio::awaitable<WXToken> TokenMaintainer::GetTokenByApp(std::string appId) {
  bool created = false;
  auto e = Entry(appId, created);
  // The first caller loads; others arriving meanwhile wait for that load inside Refresh.
  if (created) {
    co_await e->Refresh();
  } else {
    co_await e->WaitLoad();
  }
  co_return WXToken{std::move(appId), e->Token()};
}

asio::awaitable<void> TokenMaintainer::RefreshToken(WXToken t) {
  bool created = false;
  auto e = Entry(t.AppId, created);
  // A fresh entry has no load time, so its guard is open.
  co_await e->Refresh();
}

namespace {
std::unique_ptr<TokenMaintainer>& DefaultSlot() {
  static std::unique_ptr<TokenMaintainer> m;
  return m;
}
}  // namespace

void InitTokenMaintainer(std::shared_ptr<env::redis::RedisClient> redisClient) {
  DefaultSlot() = std::make_unique<TokenMaintainer>(std::move(redisClient));
}

void ResetTokenMaintainer() {
  DefaultSlot().reset();
}

TokenMaintainer* DefaultTokenMaintainer() {
  // The slot keeps ownership: the pointer dangles after ResetTokenMaintainer or a second
  // InitTokenMaintainer.
  return DefaultSlot().get();
}

}  // namespace brisend::wxtoken
