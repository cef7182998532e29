// Runs one coroutine to its end on a context of its own and returns its result (tests).
// Waits that the coroutine leaves behind (a pending read of a pooled connection) do not
// keep it waiting: it returns as soon as the coroutine has ended.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <chrono>
#include <future>
#include <optional>
#include <thread>
#include <utility>

namespace testkit {

template <class T>
T Await(boost::asio::awaitable<T> aw) {
  boost::asio::io_context io;
  // co_spawn's future needs a default-constructible result.
  auto wrap = [](boost::asio::awaitable<T> a) -> boost::asio::awaitable<std::optional<T>> {
    co_return co_await std::move(a);
  };
  auto fut = boost::asio::co_spawn(io, wrap(std::move(aw)), boost::asio::use_future);
  // The context can run out of work while the coroutine waits on another executor (the
  // blocking pool), whose completion is posted here later: run again after a short pause
  // instead of leaving the loop, or the posted completion would never run.
  while (fut.wait_for(std::chrono::seconds(0)) != std::future_status::ready) {
    if (io.run_one_for(std::chrono::milliseconds(5)) == 0 && io.stopped()) {
      io.restart();
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  }
  return std::move(*fut.get());
}

}  // namespace testkit
