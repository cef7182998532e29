// Plain text logger.
#include "libs/logs/logs.h"
#include "libs/utils/stdout_line.h"

#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <ctime>

namespace logs {

std::string_view LevelName(int level) {
  switch (level) {
    case LOG_ERROR: return "ERR";
    case LOG_WARING: return "WRN";
    case LOG_INFO: return "INF";
    case LOG_DEBUG: return "DBG";
    case LOG_TRACE: return "TRC";
    default: return "unknown";
  }
}

std::string FunctionName(std::string_view sig) {
  // Cut the parameter list: the last top-level "(...)".
  size_t end = sig.size();
  // Scanning from the right pairs nested parentheses: in "f(int (*)(int))" the depth returns to
  // zero only at the one after f. Text without a parameter list is kept whole.
  int depth = 0;
  for (size_t i = sig.size(); i-- > 0;) {
    const char c = sig[i];
    if (c == ')') ++depth;
    else if (c == '(' && --depth == 0) {
      end = i;
      break;
    }
  }
  std::string_view head = sig.substr(0, end);
  // Cut the return type: everything up to the last blank outside template brackets.
  int angle = 0;
  size_t start = 0;
  // A blank inside brackets, as in "A<int, char>::f", belongs to the name and must not move the
  // start.
  for (size_t i = 0; i < head.size(); ++i) {
    const char c = head[i];
    if (c == '<') ++angle;
    else if (c == '>') --angle;
    else if (c == ' ' && angle == 0) start = i + 1;
  }
  return std::string(head.substr(start));
}

std::string FormatLine(std::string_view prefix, std::chrono::system_clock::time_point t, int level,
                       const utils::SourceLocation& loc, std::string_view msg) {
  const auto since = t.time_since_epoch();
  auto secs = std::chrono::duration_cast<std::chrono::seconds>(since);
  auto us = std::chrono::duration_cast<std::chrono::microseconds>(since - secs).count();
  // The cast to seconds rounds towards zero, so times before 1970 leave a negative rest: -0.25 s
  // gives 0 s and -250000 us, corrected to -1 s and 750000 us.
  if (us < 0) {
    us += 1000000;
    secs -= std::chrono::seconds(1);
  }
  const time_t tt = static_cast<time_t>(secs.count());
  struct tm tm {};
  localtime_r(&tt, &tm);
  char buf[64];
  std::snprintf(buf, sizeof buf, "%04d/%02d/%02d %02d:%02d:%02d", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday,
                tm.tm_hour, tm.tm_min, tm.tm_sec);
  std::string when = buf;
  if (us != 0) {
    std::snprintf(buf, sizeof buf, ".%06d", static_cast<int>(us));
    // Since us is not zero, some digit stops the trimming before it reaches the dot: ".500000"
    // becomes ".5".
    std::string frac = buf;
    while (frac.back() == '0') frac.pop_back();
    when += frac;
  }
  // A time with all six fraction digits is 19 + 7 = 26 characters long, so shorter ones are padded
  // to keep the level column aligned.
  return utils::Sprintf("%s%-26s [%s] %s(%d): %s\n", prefix, when, LevelName(level), FunctionName(loc.function_name()),
                        loc.line(), msg);
}

// Applies no level check; Infof does that before calling.
void Logger::Output(int lvl, std::string_view msg, const utils::SourceLocation& loc) const {
  const std::string line = FormatLine(prefix, std::chrono::system_clock::now(), lvl, loc, msg);
  if (write) {
    write(line);
    return;
  }
  utils::StdoutLine(line);
}

Logger& Logger::Default() {
  // Never deleted, so destructors of other static objects can still log while the program exits.
  static Logger* d = new Logger();
  return *d;
}

}  // namespace logs
