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

namespace detail {
// The function travels as a parameter of a plain coroutine function: g++ 12 destroys the
// captures of a coroutine lambda twice when they have destructors.
template <class F>
boost::asio::awaitable<std::invoke_result_t<F>> Call(F f) {
  if constexpr (std::is_void_v<std::invoke_result_t<F>>) {
    f();
    co_return;
  } else {
    co_return f();
  }
}
}  // namespace detail

template <class F>
boost::asio::awaitable<std::invoke_result_t<F>> Run(F fn) {
  co_return co_await boost::asio::co_spawn(Pool().get_executor(), detail::Call(std::move(fn)),
                                           boost::asio::use_awaitable);
}

}  // namespace blocking
