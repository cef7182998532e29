// Plain standard-error lines with a local date and time prefix.
#include "libs/pactline/plain_log.h"

#include <unistd.h>

#include <ctime>
#include <string>

namespace pactline {

// Prefix, text and newline are joined in one buffer first, so that a single write can carry the
// complete line.
void PlainLog(std::string_view line) {
  std::time_t now = std::time(nullptr);
  std::tm tm{};
  localtime_r(&now, &tm);
  char prefix[32];
  std::size_t n = std::strftime(prefix, sizeof prefix, "%Y/%m/%d %H:%M:%S ", &tm);
  std::string out;
  out.reserve(n + line.size() + 1);
  out.append(prefix, n).append(line).push_back('\n');
  const char* p = out.data();
  std::size_t left = out.size();
  // A write may accept only part: if 10 of 30 bytes go out, the next pass offers the remaining 20.
  while (left > 0) {
    ssize_t w = ::write(STDERR_FILENO, p, left);
    if (w <= 0) return;
    p += w;
    left -= static_cast<std::size_t>(w);
  }
}

}  // namespace pactline
