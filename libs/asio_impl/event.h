// asiox::Event — a one-shot event that any number of coroutines can await.
// Set() may be called from any thread, any number of times; waits that start after Set()
// finish at once. A wait supports per-operation cancellation, so it composes with
// awaitable_operators (reply || timer || done.Wait()). Such a wait must run on a strand when
// the context has several threads: the operator does not allow its operations to complete
// at once on two threads.
//
// Small on purpose (a flag, a one-word lock and a list head: 16 bytes): every connection
// holds one, and an idle connection holds no waiter. Each waiter completes through its own
// handler's executor.
#pragma once

#include <atomic>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/execution/outstanding_work.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/prefer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cstdint>
#include <memory>
#include <mutex>
#include <utility>

namespace asiox {

namespace detail {

// A lock in one word, for state that every connection holds (a std::mutex takes 40 bytes).
// Uncontended it costs one atomic operation each way; a waiter sleeps on the word
// (std::atomic::wait, a futex). States: 0 free, 1 held, 2 held and maybe waited for.
class WordLock {
 public:
  void lock() noexcept {
    std::uint32_t c = 0;
    if (state_.compare_exchange_strong(c, 1, std::memory_order_acquire, std::memory_order_relaxed))
      return;
    if (c != 2) c = state_.exchange(2, std::memory_order_acquire);
    while (c != 0) {
      state_.wait(2, std::memory_order_relaxed);
      c = state_.exchange(2, std::memory_order_acquire);
    }
  }
  void unlock() noexcept {
    if (state_.exchange(0, std::memory_order_release) == 2) state_.notify_one();
  }

 private:
  std::atomic<std::uint32_t> state_{0};
};

}  // namespace detail

class Event {
 public:
  Event() = default;
  // The executor is not needed (waiters complete on their own executors); kept so callers
  // can say where the event belongs.
  explicit Event(const boost::asio::any_io_executor&) {}
  Event(const Event&) = delete;
  Event& operator=(const Event&) = delete;
  ~Event() { Set(); }

  // Fires the event once and wakes every waiter; later calls do nothing. Any thread.
  void Set() {
    Op* list = nullptr;
    {
      std::lock_guard<detail::WordLock> lk(mu_);
      if (set_.load(std::memory_order_relaxed)) return;
      set_.store(true, std::memory_order_release);
      list = head_;
      head_ = nullptr;
      for (Op* o = list; o; o = o->next) o->linked = false;
    }
    while (list) {
      Op* next = list->next;
      list->Finish(boost::system::error_code());
      list = next;
    }
  }

  bool IsSet() const noexcept { return set_.load(std::memory_order_acquire); }

  // Completes with no error when the event is set, or with operation_aborted when the wait
  // is cancelled. Signature void(error_code).
  template <class Token>
  auto AsyncWait(Token&& token) {
    return boost::asio::async_initiate<Token, void(boost::system::error_code)>(
        [this](auto handler) { this->Start(std::move(handler)); }, token);
  }

  // Returns when the event is set (at once if it already is), or when cancelled.
  boost::asio::awaitable<void> Wait() {
    if (IsSet()) co_return;
    (void)co_await AsyncWait(boost::asio::as_tuple(boost::asio::use_awaitable));
  }

 private:
  struct Op {
    Op* prev = nullptr;
    Op* next = nullptr;
    bool linked = false;
    virtual ~Op() = default;
    // Hands the completion to the handler's executor; deletes the op there.
    virtual void Finish(boost::system::error_code ec) = 0;
  };

  template <class Handler>
  struct OpImpl final : Op {
    using Slot = boost::asio::associated_cancellation_slot_t<Handler>;
    Handler handler;
    decltype(boost::asio::prefer(boost::asio::get_associated_executor(std::declval<Handler&>()),
                                 boost::asio::execution::outstanding_work.tracked)) work;
    bool ran = false;
    explicit OpImpl(Handler&& h)
        : handler(std::move(h)),
          work(boost::asio::prefer(boost::asio::get_associated_executor(handler),
                                   boost::asio::execution::outstanding_work.tracked)) {}
    // Destroyed unrun (its context went away with the completion queued): the slot must not
    // call into a freed op afterwards.
    ~OpImpl() override {
      if (!ran) clearSlot();
    }
    void clearSlot() {
      Slot slot = boost::asio::get_associated_cancellation_slot(handler);
      if (slot.is_connected()) slot.clear();
    }
    void Finish(boost::system::error_code ec) override {
      auto ex = work;
      // The queued step owns the op: destroyed unrun, it frees the op and its handler (a
      // coroutine frame) rather than leaking them.
      std::unique_ptr<OpImpl> self(this);
      boost::asio::post(ex, [self = std::move(self), ec]() mutable {
        self->clearSlot();
        self->ran = true;
        Handler h = std::move(self->handler);
        self.reset();
        std::move(h)(ec);
      });
    }
  };

  template <class Handler>
  void Start(Handler handler) {
    auto* op = new OpImpl<Handler>(std::move(handler));
    std::unique_lock<detail::WordLock> lk(mu_);
    if (set_.load(std::memory_order_relaxed)) {
      lk.unlock();
      op->Finish(boost::system::error_code());
      return;
    }
    auto slot = boost::asio::get_associated_cancellation_slot(op->handler);
    if (slot.is_connected()) {
      // Runs on the cancelling side; the op stays alive until Finish's posted step clears
      // the slot, so a late cancellation finds it unlinked and does nothing.
      slot.assign([this, op](boost::asio::cancellation_type) { Cancel(op); });
    }
    op->linked = true;
    op->next = head_;
    if (head_) head_->prev = op;
    head_ = op;
  }

  void Cancel(Op* op) {
    {
      std::lock_guard<detail::WordLock> lk(mu_);
      if (!op->linked) return;
      op->linked = false;
      if (op->prev)
        op->prev->next = op->next;
      else
        head_ = op->next;
      if (op->next) op->next->prev = op->prev;
      op->prev = op->next = nullptr;
    }
    op->Finish(boost::asio::error::operation_aborted);
  }

  std::atomic<bool> set_{false};
  detail::WordLock mu_;
  Op* head_ = nullptr;
};

}  // namespace asiox
