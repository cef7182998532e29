// blocking::Run — runs a function that may block (a synchronous client library call) on the
// process's one bounded blocking pool, and resumes the awaiting coroutine on its own executor.
// I/O threads never block: anything that can wait on a peer goes through here.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cstddef>
#include <type_traits>
#include <utility>

namespace blocking {

// The pool; created on first use with SetThreads' count (default 16). Any thread.
boost::asio::thread_pool& Pool();
// Sets the pool size; only effective before the first use.
void SetThreads(std::size_t n);
// Waits for the running jobs and stops the pool (process stop).
void Shutdown();

template <class F>
boost::asio::awaitable<std::invoke_result_t<F>> Run(F fn) {
  using R = std::invoke_result_t<F>;
  co_return co_await boost::asio::co_spawn(
      Pool().get_executor(),
      [f = std::move(fn)]() mutable -> boost::asio::awaitable<R> {
        if constexpr (std::is_void_v<R>) {
          f();
          co_return;
        } else {
          co_return f();
        }
      },
      boost::asio::use_awaitable);
}

}  // namespace blocking
