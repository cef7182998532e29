// The framework's own plain logger: one line per message on standard output,
// "2006/01/02 15:04:05 [ERROR] text". Replaceable for tests. Any thread.
#pragma once

#include <fmt/format.h>

#include <exception>
#include <memory>
#include <string>
#include <string_view>

namespace orvex {

class Logger {
 public:
  virtual ~Logger() = default;
  virtual void Debugf(std::string_view msg) = 0;
  virtual void Errorf(std::string_view msg) = 0;
  virtual void Infof(std::string_view msg) = 0;
};

// The process-wide logger (a standard-output logger unless replaced).
Logger& GetLogger();
// Replaces the logger; nullptr puts the default back. Call before connections start.
void SetLogger(std::shared_ptr<Logger> l);
// The line the default logger writes for a message (date, time, tag, text).
std::string FormatLogLine(std::string_view tag, std::string_view msg);

// Completion of a detached task: a fault that escaped it is logged, never rethrown into
// the I/O loop (which would end the process).
struct TaskFaultLogger {
  const char* task;
  void operator()(std::exception_ptr e) const;
};

template <class... A>
void LogErrorf(fmt::format_string<A...> f, A&&... a) {
  GetLogger().Errorf(fmt::format(f, std::forward<A>(a)...));
}
template <class... A>
void LogInfof(fmt::format_string<A...> f, A&&... a) {
  GetLogger().Infof(fmt::format(f, std::forward<A>(a)...));
}
template <class... A>
void LogDebugf(fmt::format_string<A...> f, A&&... a) {
  GetLogger().Debugf(fmt::format(f, std::forward<A>(a)...));
}

}  // namespace orvex
