// Runs one coroutine to its end on a context of its own and returns its result (tests).
// A work guard holds the context open until the coroutine has ended, also while it waits on
// work running elsewhere (the blocking pool of an HTTP call) that holds none of the
// context's work; then the context runs until every copy of its executor is gone (the pool
// may still hold one for a moment). Not for coroutines that leave waits behind (a pooled
// connection's pending read): run those on the owner's context.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <exception>
#include <optional>
#include <utility>

namespace testkit {

template <class T>
T Await(boost::asio::awaitable<T> aw) {
  boost::asio::io_context io;
  auto hold = boost::asio::make_work_guard(io);
  // co_spawn's completion needs a default-constructible result.
  auto wrap = [](boost::asio::awaitable<T> a) -> boost::asio::awaitable<std::optional<T>> {
    co_return co_await std::move(a);
  };
  std::optional<T> out;
  std::exception_ptr fault;
  boost::asio::co_spawn(io, wrap(std::move(aw)), [&](std::exception_ptr e, std::optional<T> v) {
    fault = e;
    out = std::move(v);
    hold.reset();
  });
  io.run();
  if (fault) std::rethrow_exception(fault);
  return std::move(*out);
}

}  // namespace testkit
