// Standard-output logger of the RPC framework.
#include "libs/orvex/logger.h"
#include "libs/utils/stdout_line.h"

#include <cstdio>
#include <ctime>
#include <mutex>

namespace orvex {
namespace {

// Builds a complete timestamped line for each message and hands it to standard output in one call.
// GetLogger() returns the replacement held in g_logger, or a built-in logger when there is none,
// and TaskFaultLogger reports escaped task exceptions through it.
class DefaultLogger : public Logger {
 public:
  void Debugf(std::string_view m) override { Write("[DEBUG]", m); }
  void Errorf(std::string_view m) override { Write("[ERROR]", m); }
  void Infof(std::string_view m) override { Write("[INFO]", m); }

 private:
  void Write(std::string_view tag, std::string_view m) {
    std::string line = FormatLogLine(tag, m);
    utils::StdoutLine(line);
  }
};

std::mutex g_mu;
std::shared_ptr<Logger> g_logger;

}  // namespace

std::string FormatLogLine(std::string_view tag, std::string_view msg) {
  std::time_t t = std::time(nullptr);
  std::tm tm{};
  localtime_r(&t, &tm);
  char ts[32];
  std::strftime(ts, sizeof ts, "%Y/%m/%d %H:%M:%S", &tm);
  std::string line;
  // The additions fit in 32 bytes: 19 for the time, 7 for a tag such as [ERROR], two spaces and a
  // newline make 29.
  line.reserve(msg.size() + 32);
  line.append(ts).append(" ").append(tag).append(" ").append(msg).append("\n");
  return line;
}

void TaskFaultLogger::operator()(std::exception_ptr e) const {
  // A null pointer means the task ended without an exception.
  if (!e) return;
  try {
    std::rethrow_exception(e);
  } catch (const std::exception& x) {
    GetLogger().Errorf(std::string(task) + ": caught fault: " + x.what());
  } catch (...) {
    GetLogger().Errorf(std::string(task) + ": caught fault");
  }
}

Logger& GetLogger() {
  static DefaultLogger def;
  std::lock_guard lk(g_mu);
  if (g_logger) return *g_logger;
  return def;
}

void SetLogger(std::shared_ptr<Logger> l) {
  std::lock_guard lk(g_mu);
  g_logger = std::move(l);
}

}  // namespace orvex
