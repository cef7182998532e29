// The process's event loops: one io_context per I/O thread, each run by exactly one thread.
// A client connection is put on one loop when it is accepted and lives there, so its state
// needs no strand and no lock; work for it from another thread is posted to its loop.
#pragma once

#include <atomic>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <functional>
#include <memory>
#include <thread>
#include <vector>

namespace asiox {

class Loops {
 public:
  // From this many loops on, connections are not put on the first.
  static constexpr unsigned kServiceLoopAlone = 2;

  // Runs one loop until it is stopped; the process's runner catches faults of handlers.
  using Runner = std::function<void(boost::asio::io_context&)>;

  // n loops (at least one), not yet running.
  explicit Loops(unsigned n);
  // Stops and joins the threads.
  ~Loops();
  Loops(const Loops&) = delete;
  Loops& operator=(const Loops&) = delete;

  // Starts one thread per loop; each keeps running until Stop. Call once.
  void Start(Runner run = {});
  // Stops every loop and joins the threads. Later calls do nothing. Not from a loop thread.
  void Stop();

  unsigned Size() const { return static_cast<unsigned>(loops_.size()); }
  boost::asio::io_context& At(unsigned i) { return *loops_[i]->io; }
  // Loop 0: where the process's services (links, stores, console) run.
  boost::asio::io_context& Main() { return At(0); }
  // The loops in turn, for new connections; with two loops or more the first is left to the
  // services (every login's link traffic runs there). Any thread.
  boost::asio::io_context& Next();

  // The group new connections are spread over (set by the process; tests leave it unset).
  static Loops* Default();
  static void SetDefault(Loops* l);

 private:
  struct Loop {
    std::unique_ptr<boost::asio::io_context> io;
    std::unique_ptr<boost::asio::executor_work_guard<boost::asio::io_context::executor_type>> work;
    std::thread thread;
  };
  std::vector<std::unique_ptr<Loop>> loops_;
  std::atomic<unsigned> next_{0};
  bool started_ = false;
  bool stopped_ = false;
};

// True when io is run by one thread only (a loop of a Loops group): what runs on it needs
// no strand.
bool IsOneThread(boost::asio::io_context& io);
// Marks io as run by one thread (a context the caller runs on one thread of its own).
void MarkOneThread(boost::asio::io_context& io);

// An executor whose handlers never run at once, for one object's work: ex itself on a loop
// run by one thread; a strand over the io_context's own executor when one lies under ex (it
// fits inside an any_io_executor, so neither posts nor pending operations wrap anything on
// the heap); else a strand over ex.
boost::asio::any_io_executor SerialExecutor(const boost::asio::any_io_executor& ex);

// The executor a newly accepted connection goes on: the default group's next loop when a
// group is set, else `fallback` (the acceptor's own executor).
boost::asio::any_io_executor ConnectionExecutor(const boost::asio::any_io_executor& fallback);

}  // namespace asiox
