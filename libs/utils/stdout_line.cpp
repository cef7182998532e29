#include "libs/utils/stdout_line.h"

#include <unistd.h>

#include <atomic>
#include <cerrno>

namespace utils {
namespace {
std::atomic<StdoutLineHook> g_hook{nullptr};
}  // namespace

void SetStdoutLineHook(StdoutLineHook hook) {
  g_hook.store(hook, std::memory_order_release);
}

void StdoutLine(std::string_view line) {
  if (StdoutLineHook h = g_hook.load(std::memory_order_acquire); h && h(line)) return;
  while (!line.empty()) {
    const ssize_t w = ::write(1, line.data(), line.size());
    if (w < 0) {
      if (errno == EINTR) continue;
      return;
    }
    line.remove_prefix(static_cast<size_t>(w));
  }
}

}  // namespace utils
