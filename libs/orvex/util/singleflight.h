// Create-once group: one value per key however many coroutines ask at once. The first
// asker runs the maker; the others wait for it (suspended, never blocking a thread) and
// share its result. A checker can reject a made value so that the next Get makes a new one.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/this_coro.hpp>

#include "libs/asio_impl/event.h"
#include "libs/utils/error.h"

namespace orvex::singleflight {

inline constexpr const char* kErrValueException = "value exception";
inline constexpr const char* kErrNewFuncUndefined = "new func undefined";

template <class T>
class Group {
 public:
  using CheckerFunc = std::function<bool(const T&)>;
  using Maker = std::function<boost::asio::awaitable<utils::Result<T>>()>;

  Group() = default;
  explicit Group(CheckerFunc checker) : checker_(std::move(checker)) {}
  void WithChecker(CheckerFunc c) { checker_ = std::move(c); }

  // Any thread; concurrent calls for one key share one maker run.
  boost::asio::awaitable<utils::Result<T>> Get(std::string key, Maker maker) {
    auto ex = co_await boost::asio::this_coro::executor;
    std::shared_ptr<Entry> seen = Find(key);
    if (seen) {
      co_await seen->done.Wait();
      if (seen->value && (!checker_ || checker_(*seen->value))) co_return *seen->value;
      Remove(key, seen);
    }
    auto mine = std::make_shared<Entry>(ex);
    std::shared_ptr<Entry> other;
    {
      std::lock_guard lk(mu_);
      auto [it, inserted] = m_.emplace(key, mine);
      if (!inserted) other = it->second;
    }
    if (other) {
      co_await other->done.Wait();
      if (other->value) co_return *other->value;
      co_return utils::Error(kErrValueException);
    }
    utils::Result<T> r = utils::Error("maker did not run");
    try {
      r = co_await maker();
    } catch (const std::exception& e) {
      r = utils::Error(e.what());
    }
    if (!r) {
      Remove(key, mine);
      mine->done.Set();
      co_return r.error();
    }
    mine->value = r.value();
    mine->done.Set();
    co_return r;
  }

  // Removes the key's entry.
  void Delete(const std::string& key) {
    std::lock_guard lk(mu_);
    m_.erase(key);
  }

  // The values made so far (a snapshot).
  std::vector<T> Values() const {
    std::lock_guard lk(mu_);
    std::vector<T> out;
    for (const auto& [k, e] : m_)
      if (e->done.IsSet() && e->value) out.push_back(*e->value);
    return out;
  }

  // Number of keys held (tests and diagnostics).
  std::size_t Size() const {
    std::lock_guard lk(mu_);
    return m_.size();
  }

 private:
  struct Entry {
    explicit Entry(const boost::asio::any_io_executor& ex) : done(ex) {}
    asiox::Event done;
    std::optional<T> value;
  };

  std::shared_ptr<Entry> Find(const std::string& key) {
    std::lock_guard lk(mu_);
    auto it = m_.find(key);
    return it == m_.end() ? nullptr : it->second;
  }
  // Drops the key only while it still holds the entry the caller saw.
  void Remove(const std::string& key, const std::shared_ptr<Entry>& e) {
    std::lock_guard lk(mu_);
    auto it = m_.find(key);
    if (it != m_.end() && it->second == e) m_.erase(it);
  }

  mutable std::mutex mu_;
  std::map<std::string, std::shared_ptr<Entry>> m_;
  CheckerFunc checker_;
};

}  // namespace orvex::singleflight
