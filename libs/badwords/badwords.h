// The service's dictionary of sensitive words: downloaded from a URL at start, then checked
// every CheckInterval seconds with a HEAD request whose "Content-MD5" header tells whether it
// changed, and downloaded again when it did. Readers take the current filter without a lock
// (an atomic shared_ptr); a published filter is never changed, and a download that fails or
// answers anything but 200 never replaces the one in use.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>

#include "libs/badwords/filter.h"
#include "libs/utils/error.h"

namespace badwords {

// Receives the library's lines, already formatted.
class Logger {
 public:
  virtual ~Logger() = default;
  virtual void Debugf(std::string_view msg) = 0;
  virtual void Errorf(std::string_view msg) = 0;
  virtual void Infof(std::string_view msg) = 0;
};

// Writes "yyyy/mm/dd hh:mm:ss [TAG] msg" lines (local time) to standard output. Level 0
// writes everything, 1 drops debug lines, higher only errors. Any thread.
class defaultLogger : public Logger {
 public:
  explicit defaultLogger(int8_t level) : level_(level) {}
  void SetLevel(int8_t level) { level_.store(level); }
  void Debugf(std::string_view msg) override;
  void Errorf(std::string_view msg) override;
  void Infof(std::string_view msg) override;

 private:
  void Write(std::string_view tag, std::string_view msg);
  std::atomic<int8_t> level_;
};

std::shared_ptr<defaultLogger> DefaultLogger(int8_t level);

struct Config {
  std::string DictURL;
  int64_t CheckInterval = 0;  // whole seconds between change checks; < 1: no refresher
  std::shared_ptr<Logger> logger;
  // Tests: a shorter period than CheckInterval seconds (0: use CheckInterval), a CA file to
  // trust besides the system's, and the time limit of each request.
  std::chrono::milliseconds check_period{0};
  std::string ca_file;
  std::chrono::milliseconds request_timeout{30000};

  void SetDictURL(std::string url) { DictURL = std::move(url); }
};

Config DefaultConfig(int8_t log_level);

extern const utils::Error ErrDictionaryURLEmpty;
extern const utils::Error ErrMustSetLogger;

// One dictionary with its refresher. The process uses the default instance through the
// package functions below; tests may make their own.
class Dictionary {
 public:
  Dictionary() = default;
  ~Dictionary();
  Dictionary(const Dictionary&) = delete;
  Dictionary& operator=(const Dictionary&) = delete;

  // Checks the configuration, downloads the first dictionary and starts the refresher.
  // Call once, from the start-up task.
  utils::Error Init(Config cfg);
  // Starts the refresher thread (once; later calls do nothing).
  void AutoUpdate();
  // One change check, and a download when the dictionary changed. Refresher only (or tests).
  utils::Error UpdateDict();
  // The current filter; null before the first dictionary is in place. Any thread, no lock.
  std::shared_ptr<const WordFilter> Filter() const;
  // Stops the refresher and waits for it.
  void Stop();
  // Number of successful downloads (tests).
  uint64_t Downloads() const { return downloads_.load(); }

 private:
  utils::Error Download();
  void Loop();

  Config cfg_;
  std::atomic<std::shared_ptr<const WordFilter>> filter_;
  std::string dict_last_md5_;
  std::atomic<bool> is_ok_{false};
  std::atomic<int> auto_running_{0};
  std::atomic<uint64_t> downloads_{0};
  std::mutex mu_;
  std::condition_variable cv_;
  bool stop_ = false;
  std::thread thread_;
};

// The process's dictionary.
Dictionary& Default();
utils::Error Init(Config cfg);
void AutoUpdate();
utils::Error UpdateDict();
std::shared_ptr<const WordFilter> Filter();

// Lenient base64 as the dictionary server's "Content-MD5" is read: pad a remainder of 2 or 3
// with "=", decode standard base64 and keep what decoded before any fault; lower-case hex.
std::string ContentMD5Hex(std::string_view header);

}  // namespace badwords
