// Plain text logger of the general libraries: one line per call on standard output,
//   "<prefix><time padded to 26> [INF] <function>(<line>): <message>\n"
// with the time as 2006/01/02 15:04:05.123456 (fraction without trailing zeros).
#pragma once

#include <chrono>
#include <functional>
#include "libs/utils/source_location.h"
#include <string>
#include <string_view>

#include "libs/utils/gofmt.h"

namespace logs {

inline constexpr int LOG_ERROR = 0;
inline constexpr int LOG_WARING = 1;
inline constexpr int LOG_INFO = 2;
inline constexpr int LOG_DEBUG = 3;
inline constexpr int LOG_TRACE = 4;

// "ERR", "WRN", "INF", "DBG", "TRC"; "unknown" for any other number.
std::string_view LevelName(int level);

// A format text with the place it was written; made implicitly at the call site.
struct Format {
  std::string_view text;
  utils::SourceLocation loc;
  Format(const char* t, utils::SourceLocation l = utils::SourceLocation::current()) : text(t ? t : ""), loc(l) {}
  Format(std::string_view t, utils::SourceLocation l = utils::SourceLocation::current()) : text(t), loc(l) {}
  Format(const std::string& t, utils::SourceLocation l = utils::SourceLocation::current()) : text(t), loc(l) {}
};

// "ns::Class::Func" from a compiler's function signature (return type and parameters cut).
std::string FunctionName(std::string_view signature);

// The line for one entry (exposed for tests).
std::string FormatLine(std::string_view prefix, std::chrono::system_clock::time_point t, int level,
                       const utils::SourceLocation& loc, std::string_view msg);

// One logger record. Lines go to standard output (the record's file settings are kept but
// writing to the file is never switched on). [thread-safe: each line is one write]
class Logger {
 public:
  int level = LOG_INFO;
  std::string prefix;
  std::string dir = "../log";
  std::string file = "logs";
  size_t queue = 100;
  bool savefile = false;

  // Where lines go; standard output unless replaced (tests).
  std::function<void(std::string_view)> write;

  void Output(int lvl, std::string_view msg, const utils::SourceLocation& loc) const;

  template <class... A>
  void Infof(Format fmt, const A&... args) const {
    if (level > 1) Output(LOG_INFO, utils::Sprintf(fmt.text, args...), fmt.loc);
  }

  static Logger& Default();
};

// The package-level logger made at start (level 2, empty prefix).
template <class... A>
void Infof(Format fmt, const A&... args) {
  Logger::Default().Infof(fmt, args...);
}

}  // namespace logs
