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

void WriteStdout(std::string_view text) {
  while (!text.empty()) {
    const ssize_t w = ::write(1, text.data(), text.size());
    if (w < 0) {
      if (errno == EINTR) continue;
      return;
    }
    text.remove_prefix(static_cast<size_t>(w));
  }
}

void StdoutLine(std::string_view line) {
  if (StdoutLineHook h = g_hook.load(std::memory_order_acquire); h && h(line)) return;
  WriteStdout(line);
}

}  // namespace utils
