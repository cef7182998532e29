// asiox::Event — a one-shot event that any number of coroutines can await.
// Set() may be called from any thread, any number of times; waits that start after Set()
// finish at once. A wait supports per-operation cancellation, so it composes with
// awaitable_operators (reply || timer || done.Wait()).
#pragma once

#include <atomic>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace asiox {

class Event {
 public:
  explicit Event(const boost::asio::any_io_executor& ex) : ch_(ex, 0) {}
  Event(const Event&) = delete;
  Event& operator=(const Event&) = delete;

  // Fires the event once; later calls do nothing. Any thread.
  void Set() {
    if (!set_.exchange(true, std::memory_order_acq_rel)) ch_.close();
  }
  bool IsSet() const noexcept { return set_.load(std::memory_order_acquire); }

  // Completes when the event is set (or at once if it already is). Throws nothing; a
  // cancelled wait also just returns.
  boost::asio::awaitable<void> Wait() {
    if (IsSet()) co_return;
    (void)co_await ch_.async_receive(boost::asio::as_tuple(boost::asio::use_awaitable));
  }

 private:
  std::atomic<bool> set_{false};
  boost::asio::experimental::concurrent_channel<void(boost::system::error_code)> ch_;
};

}  // namespace asiox
