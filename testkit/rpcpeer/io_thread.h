// An io_context run by one background thread, for tests that drive coroutines from the
// test thread: Run(coro) blocks the caller until the coroutine finishes and returns its
// value, while the background thread keeps every other task (heartbeats, peers) going.
#pragma once

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include <chrono>
#include <future>
#include <memory>
#include <optional>
#include <thread>
#include <type_traits>

namespace testkit {

class IoThread {
 public:
  IoThread() : work_(io_.get_executor()), t_([this] { io_.run(); }) {}
  ~IoThread() { Stop(); }
  IoThread(const IoThread&) = delete;
  IoThread& operator=(const IoThread&) = delete;

  boost::asio::io_context& io() { return io_; }
  boost::asio::any_io_executor executor() { return io_.get_executor(); }

  // Starts the coroutine made by f (a callable returning awaitable<T>) on the loop; the
  // future gives its value or rethrows its exception.
  template <class F>
  auto Spawn(F f) {
    using T = typename std::invoke_result_t<F>::value_type;
    auto p = std::make_shared<std::promise<T>>();
    auto fut = p->get_future();
    if constexpr (std::is_void_v<T>) {
      boost::asio::co_spawn(io_, std::move(f), [p](std::exception_ptr e) {
        if (e) {
          p->set_exception(e);
        } else {
          p->set_value();
        }
      });
    } else {
      // co_spawn needs a default-constructible result: carry it in an optional.
      auto wrap = [f = std::move(f)]() mutable -> boost::asio::awaitable<std::optional<T>> {
        co_return co_await f();
      };
      boost::asio::co_spawn(io_, std::move(wrap), [p](std::exception_ptr e, std::optional<T> v) {
        if (e) {
          p->set_exception(e);
        } else {
          p->set_value(std::move(*v));
        }
      });
    }
    return fut;
  }
  template <class F>
  auto Run(F f) {
    return Spawn(std::move(f)).get();
  }

  // Stops the loop, then lets tasks that were already told to end (closed connections,
  // ended subscriptions) finish, so that none is left suspended with its memory.
  void Stop() {
    if (!t_.joinable()) return;
    work_.reset();
    io_.stop();
    t_.join();
    io_.restart();
    io_.run_for(std::chrono::seconds(2));
  }

 private:
  boost::asio::io_context io_;
  boost::asio::executor_work_guard<boost::asio::io_context::executor_type> work_;
  std::thread t_;
};

}  // namespace testkit
