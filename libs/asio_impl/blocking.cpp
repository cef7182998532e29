// The process's bounded pool for blocking calls.
#include "libs/asio_impl/blocking.h"

#include <atomic>
#include <memory>
#include <mutex>

namespace blocking {
namespace {
std::atomic<std::size_t> g_threads{16};
std::once_flag g_once;
std::unique_ptr<boost::asio::thread_pool> g_pool;
}  // namespace

boost::asio::thread_pool& Pool() {
  std::call_once(g_once, [] { g_pool = std::make_unique<boost::asio::thread_pool>(g_threads.load()); });
  return *g_pool;
}

void SetThreads(std::size_t n) {
  if (n > 0) g_threads.store(n);
}

void Shutdown() {
  if (g_pool) g_pool->join();
}

}  // namespace blocking
