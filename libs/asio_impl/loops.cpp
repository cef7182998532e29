#include "libs/asio_impl/loops.h"

#include <pthread.h>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <string>

namespace asio = boost::asio;

namespace asiox {
namespace {

// Present on a context run by one thread only.
struct OneThreadMark : asio::execution_context::service {
  static asio::execution_context::id id;
  explicit OneThreadMark(asio::execution_context& ctx) : service(ctx) {}
  void shutdown() override {}
};
asio::execution_context::id OneThreadMark::id;

std::atomic<Loops*> g_default{nullptr};

}  // namespace

bool IsOneThread(asio::io_context& io) {
  return asio::has_service<OneThreadMark>(io);
}

void MarkOneThread(asio::io_context& io) {
  if (!IsOneThread(io)) asio::make_service<OneThreadMark>(io);
}

Loops::Loops(unsigned n) {
  if (n == 0) n = 1;
  loops_.reserve(n);
  for (unsigned i = 0; i < n; ++i) {
    auto l = std::make_unique<Loop>();
    // Hint 1: the scheduler knows one thread runs it and skips cross-thread hand-offs.
    l->io = std::make_unique<asio::io_context>(1);
    MarkOneThread(*l->io);
    // A timer brings up the loop's reactor (its epoll, eventfd and timerfd) now, while
    // descriptors are to be had, instead of with the loop's first connection.
    { asio::steady_timer warm(*l->io); }
    l->work = std::make_unique<asio::executor_work_guard<asio::io_context::executor_type>>(
        l->io->get_executor());
    loops_.push_back(std::move(l));
  }
}

Loops::~Loops() {
  Stop();
  if (Default() == this) SetDefault(nullptr);
}

void Loops::Start(Runner run) {
  if (started_) return;
  started_ = true;
  if (!run) run = [](asio::io_context& io) { io.run(); };
  for (unsigned i = 0; i < loops_.size(); ++i) {
    asio::io_context* io = loops_[i]->io.get();
    loops_[i]->thread = std::thread([run, io, i] {
      // Named for operators (top -H, perf): "loop-0" runs the services.
      std::string name = "loop-" + std::to_string(i);
      pthread_setname_np(pthread_self(), name.c_str());
      run(*io);
    });
  }
}

void Loops::Stop() {
  if (stopped_) return;
  stopped_ = true;
  for (auto& l : loops_) {
    l->work.reset();
    l->io->stop();
  }
  for (auto& l : loops_)
    if (l->thread.joinable()) l->thread.join();
}

asio::io_context& Loops::Next() {
  const unsigned n = Size();
  const unsigned first = n >= kServiceLoopAlone ? 1 : 0;
  return At(first + next_.fetch_add(1, std::memory_order_relaxed) % (n - first));
}

Loops* Loops::Default() {
  return g_default.load(std::memory_order_acquire);
}

void Loops::SetDefault(Loops* l) {
  g_default.store(l, std::memory_order_release);
}

asio::any_io_executor SerialExecutor(const asio::any_io_executor& ex) {
  if (const auto* io = ex.target<asio::io_context::executor_type>()) {
    if (IsOneThread(io->context())) return ex;
    return asio::make_strand(*io);
  }
  return asio::make_strand(ex);
}

asio::any_io_executor ConnectionExecutor(const asio::any_io_executor& fallback) {
  if (Loops* l = Loops::Default()) return l->Next().get_executor();
  return fallback;
}

}  // namespace asiox
