// An io_context run by one background thread, for tests that drive coroutines from the
// test thread: Run(coro) blocks the caller until the coroutine finishes and returns its
// value, while the background thread keeps every other task (heartbeats, peers) going.
#pragma once

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include <thread>

namespace testkit {

class IoThread {
 public:
  IoThread() : work_(io_.get_executor()), t_([this] { io_.run(); }) {}
  ~IoThread() { Stop(); }
  IoThread(const IoThread&) = delete;
  IoThread& operator=(const IoThread&) = delete;

  boost::asio::io_context& io() { return io_; }
  boost::asio::any_io_executor executor() { return io_.get_executor(); }

  template <class F>
  auto Run(F f) {
    return boost::asio::co_spawn(io_, std::move(f), boost::asio::use_future).get();
  }

  void Stop() {
    if (!t_.joinable()) return;
    work_.reset();
    io_.stop();
    t_.join();
  }

 private:
  boost::asio::io_context io_;
  boost::asio::executor_work_guard<boost::asio::io_context::executor_type> work_;
  std::thread t_;
};

}  // namespace testkit
