// Event and blocking pool: waits, cancellation through awaitable_operators, results.
#include <gtest/gtest.h>

#include <atomic>
#include <boost/asio.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/strand.hpp>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "libs/asio_impl/blocking.h"
#include "libs/asio_impl/completion.h"
#include "libs/asio_impl/event.h"

namespace asio = boost::asio;
using namespace asio::experimental::awaitable_operators;
using namespace std::chrono_literals;

TEST(Event, WaitersWakeAndLateWaitsFinishAtOnce) {
  asio::io_context io;
  asiox::Event ev(io.get_executor());
  int woke = 0;
  for (int i = 0; i < 3; ++i)
    asio::co_spawn(
        io,
        [&]() -> asio::awaitable<void> {
          co_await ev.Wait();
          ++woke;
        },
        asio::detached);
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        asio::steady_timer t(io, 5ms);
        co_await t.async_wait(asio::use_awaitable);
        std::thread([&] {
          ev.Set();
          ev.Set();
        }).join();
        co_return;
      },
      asio::detached);
  io.run();
  EXPECT_EQ(woke, 3);
  io.restart();
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        co_await ev.Wait();
        ++woke;
      },
      asio::detached);
  io.run();
  EXPECT_EQ(woke, 4);
  EXPECT_TRUE(ev.IsSet());
}

TEST(Event, LosingWaitIsCancelledByOrOperator) {
  asio::io_context io;
  asiox::Event ev(io.get_executor());
  int which = -1;
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        asio::steady_timer t(io, 1ms);
        auto r = co_await (ev.Wait() || t.async_wait(asio::use_awaitable));
        which = static_cast<int>(r.index());
      },
      asio::detached);
  io.run();  // returns only if the event wait was cancelled
  EXPECT_EQ(which, 1);
}

TEST(Blocking, RunReturnsValuesAndExceptions) {
  asio::io_context io;
  int v = 0;
  bool threw = false;
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        auto caller = std::this_thread::get_id();
        auto job = [caller] { return std::this_thread::get_id() != caller ? 42 : 0; };
        v = co_await blocking::Run(job);
        co_await blocking::Run([] {});
        try {
          co_await blocking::Run([]() -> int { throw std::runtime_error("x"); });
        } catch (const std::runtime_error&) {
          threw = true;
        }
      },
      asio::detached);
  io.run();
  EXPECT_EQ(v, 42);
  EXPECT_TRUE(threw);
}

TEST(Event, ManyCancelledAndSetWaitersAcrossThreads) {
  // Waiters on a 4-thread pool, half of them racing a short timer, while another thread sets
  // the event: every waiter finishes exactly once and nothing is left pending.
  asio::io_context io;
  asiox::Event ev;
  std::atomic<int> finished{0};
  constexpr int kWaiters = 200;
  for (int i = 0; i < kWaiters; ++i) {
    // Each waiter on a strand of its own: the two operations of `||` may otherwise complete
    // at once on two threads, which the operator does not allow.
    asio::co_spawn(
        asio::make_strand(io),
        [&, i]() -> asio::awaitable<void> {
          if (i % 2 == 0) {
            asio::steady_timer t(io, std::chrono::microseconds(i * 10));
            co_await (ev.Wait() || t.async_wait(asio::use_awaitable));
          } else {
            co_await ev.Wait();
          }
          finished.fetch_add(1);
        },
        asio::detached);
  }
  std::thread setter([&] {
    std::this_thread::sleep_for(1ms);
    ev.Set();
  });
  std::vector<std::thread> pool;
  for (int k = 0; k < 4; ++k) pool.emplace_back([&] { io.run(); });
  for (auto& t : pool) t.join();
  setter.join();
  EXPECT_EQ(finished.load(), kWaiters);
}

TEST(Blocking, CapturesWithDestructorsSurvive) {
  asio::io_context io;
  std::string got;
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        std::string text(100, 'x');
        std::vector<std::string> list(2, text);
        auto job = [text, list] { return text + list[1]; };
        got = co_await blocking::Run(std::move(job));
      },
      asio::detached);
  io.run();
  EXPECT_EQ(got.size(), 200u);
}

// The context goes away with a wake-up queued but not run (a stop signal set just before the
// process or a test tears its context down): the waiting frame is freed, not leaked.
TEST(Event, ContextDestroyedWithAWakeQueuedFreesTheWaiter) {
  auto alive = std::make_shared<int>(0);
  std::weak_ptr<int> seen = alive;
  asiox::Event ev;
  {
    asio::io_context io;
    asio::steady_timer never(io, std::chrono::hours(1));
    asio::co_spawn(
        io,
        [keep = std::move(alive), &ev, &never]() -> asio::awaitable<void> {
          auto r = co_await (ev.Wait() || never.async_wait(asio::use_awaitable));
          (void)r;
          (void)keep;
        },
        asio::detached);
    io.poll();  // the wait is pending now
    ASSERT_FALSE(seen.expired());
    ev.Set();  // queues the wake; the context is destroyed before it runs
  }
  EXPECT_TRUE(seen.expired());
}

// A completion held by a custom operation runs on the handler's own strand, whatever thread
// ends the operation; dropped unrun with its context, it frees the waiter.
TEST(HeldHandler, ResumesOnTheHandlersStrand) {
  asio::io_context io;
  auto strand = asio::make_strand(io);
  std::atomic<bool> onStrand{false};
  std::thread other;
  asio::co_spawn(
      strand,
      [&]() -> asio::awaitable<void> {
        auto init = [&](auto handler) {
          auto done = asiox::SharedCompletion(std::move(handler));
          other = std::thread([done] { done(7); });
        };
        int v = co_await asio::async_initiate<decltype(asio::use_awaitable), void(int)>(
            init, asio::use_awaitable);
        onStrand = v == 7 && strand.running_in_this_thread();
      },
      asio::detached);
  std::vector<std::thread> pool;
  for (int i = 0; i < 3; ++i) pool.emplace_back([&] { io.run(); });
  for (auto& t : pool) t.join();
  other.join();
  EXPECT_TRUE(onStrand);

  auto alive = std::make_shared<int>(0);
  std::weak_ptr<int> seen = alive;
  std::function<void()> held;
  {
    asio::io_context io2;
    asio::co_spawn(
        io2,
        [&held, keep = std::move(alive)]() -> asio::awaitable<void> {
          auto init = [&](auto handler) { held = asiox::SharedCompletion(std::move(handler)); };
          co_await asio::async_initiate<decltype(asio::use_awaitable), void()>(init,
                                                                               asio::use_awaitable);
          (void)keep;
        },
        asio::detached);
    io2.poll();
    held();  // queued; the context goes before it runs
    held = nullptr;
  }
  EXPECT_TRUE(seen.expired());
}
