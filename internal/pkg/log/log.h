// The process logger: levelled, structured lines, to standard output or to a rotating file.
//
// Line layout (tab-separated, ended by a line feed):
//   2026-12-21T20:41:05.123+0800 <TAB> INFO <TAB> server/conn.cpp:42 <TAB> message [<TAB> {"rid":5,"guid":"x"}]
// The caller is the code that called the wrapper (utils::SourceLocation), never a stack walk.
// Any thread may log at any time; each entry is written as one whole line and the level is
// atomic. Usable before Init (standard output, level info, written by the calling thread).
// From Init on, the calling thread formats the line and hands it to a bounded lock-free queue;
// one writer thread does the output. A full queue never blocks the caller: the line is dropped
// and counted (Dropped), and the writer logs one warning once it catches up. Sync, a normal
// stop and exit() write out everything queued before them; every std::_Exit path calls Sync
// first.
//
// Never log a secret: pass URLs through RedactURL, bodies and parameter sets through
// RedactKV / RedactJSON.
#pragma once

#include <atomic>
#include <chrono>
#include <concepts>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <map>
#include <memory>
#include <mutex>
#include <span>
#include "libs/utils/source_location.h"
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "libs/utils/error.h"
#include "libs/utils/gofmt.h"

namespace brisend::log {

enum class Level : int8_t { Debug = -1, Info = 0, Warn = 1, Error = 2, DPanic = 3, Panic = 4, Fatal = 5 };

// "debug" ... "fatal" in any letter case; "" is info. Error "unrecognized level: \"x\"".
utils::Result<Level> ParseLevel(std::string_view name);
// "DEBUG", "INFO", ...
std::string_view LevelName(Level l);

// One key/value field of an entry.
struct Field {
  enum class Type : uint8_t { String, Int, Uint, Double, Bool, Error, Duration, UintList };
  std::string_view key;
  Type type = Type::String;
  std::string str;  // String, Error
  int64_t i = 0;    // Int, Duration (nanoseconds)
  uint64_t u = 0;
  double d = 0;
  bool b = false;
  std::vector<uint64_t> list;  // UintList: written as a JSON list of integers

  Field(std::string_view k, std::string_view v) : key(k), type(Type::String), str(v) {}
  Field(std::string_view k, const char* v) : key(k), type(Type::String), str(v ? v : "") {}
  Field(std::string_view k, const std::string& v) : key(k), type(Type::String), str(v) {}
  Field(std::string_view k, std::string&& v) : key(k), type(Type::String), str(std::move(v)) {}
  Field(std::string_view k, bool v) : key(k), type(Type::Bool), b(v) {}
  Field(std::string_view k, const std::vector<uint32_t>& v)
      : key(k), type(Type::UintList), list(v.begin(), v.end()) {}
  template <class T>
    requires(std::is_integral_v<T> && !std::is_same_v<T, bool>)
  Field(std::string_view k, T v) : key(k) {
    if constexpr (std::is_same_v<T, char>) {
      type = Type::String;
      str.assign(1, v);
    } else if constexpr (std::is_signed_v<T>) {
      type = Type::Int;
      i = v;
    } else {
      type = Type::Uint;
      u = v;
    }
  }
  template <class T>
    requires std::is_enum_v<T>
  Field(std::string_view k, T v) : Field(k, static_cast<std::underlying_type_t<T>>(v)) {}
  Field(std::string_view k, double v) : key(k), type(Type::Double), d(v) {}
  Field(std::string_view k, float v) : key(k), type(Type::Double), d(v) {}
  Field(std::string_view k, const utils::Error& e) : key(k), type(Type::Error), str(e.Text()) {}
  template <class R, class P>
  Field(std::string_view k, std::chrono::duration<R, P> v)
      : key(k), type(Type::Duration), i(std::chrono::duration_cast<std::chrono::nanoseconds>(v).count()) {}
};

// A format text together with the place it was written; made implicitly at the call site.
struct Format {
  std::string_view text;
  utils::SourceLocation loc;
  Format(const char* t, utils::SourceLocation l = utils::SourceLocation::current()) : text(t ? t : ""), loc(l) {}
  Format(std::string_view t, utils::SourceLocation l = utils::SourceLocation::current()) : text(t), loc(l) {}
  Format(const std::string& t, utils::SourceLocation l = utils::SourceLocation::current()) : text(t), loc(l) {}
};

// Where lines go. Write gets one whole line (with its line feed).
class Sink {
 public:
  virtual ~Sink() = default;
  virtual void Write(std::string_view line) = 0;
  // Several whole lines, in order; a sink may write them with one call. The default writes
  // each with Write.
  virtual void WriteBatch(std::span<const std::string_view> lines) {
    for (std::string_view l : lines) Write(l);
  }
  virtual void Sync() {}
};

// Settings of the rotating file writer.
struct RotateOptions {
  int64_t maxBytes = int64_t{1024} * 1024 * 1024;
  int maxBackups = 3;
  std::chrono::hours maxAge{24 * 7};
  bool compress = true;
  // Clock of rotation names and ages; tests inject one.
  std::function<std::chrono::system_clock::time_point()> now;
};

// Size-rotating log file. The file "dir/name.ext" rotates to "dir/name-YYYY-MM-DDTHH-MM-SS.mmm.ext"
// (UTC), gzip-compressed to "...ext.gz" on a background thread, which also removes rotated
// files beyond maxBackups or older than maxAge. [thread-safe]
class RotatingFile : public Sink {
 public:
  RotatingFile(std::string path, RotateOptions opt = {});
  ~RotatingFile() override;
  void Write(std::string_view line) override;
  // The same file contents and rotation points as writing each line, with one writev per
  // stretch of lines between rotations.
  void WriteBatch(std::span<const std::string_view> lines) override;
  void Sync() override;
  // Blocks until the background compression and clean-up have caught up (tests, shutdown).
  void WaitIdle();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// Writes to file descriptor 1.
class StdoutSink : public Sink {
 public:
  void Write(std::string_view line) override;
};

// The logger. One default instance serves the process (Default()); tests build their own.
class Logger {
 public:
  Logger();                                 // standard output, level info
  explicit Logger(std::shared_ptr<Sink> sink, Level level = Level::Info);
  // Lines go through a queue of queueLines lines (rounded up to a power of two) to a writer
  // thread, as after Init.
  Logger(std::shared_ptr<Sink> sink, Level level, size_t queueLines);
  ~Logger();
  Logger(const Logger&) = delete;
  Logger& operator=(const Logger&) = delete;

  // Lines a queued logger can hold before it drops.
  static constexpr size_t kQueueLines = 16384;

  // Sets the level; the first call also chooses the output (file when not empty), later
  // calls only change the level. An unknown level changes nothing and fails.
  utils::Error Init(std::string_view file, std::string_view level, RotateOptions opt = {});
  void SetLevel(std::string_view name);  // unknown names are ignored
  void SetLevel(Level l) { level_.store(static_cast<int>(l), std::memory_order_relaxed); }
  Level GetLevel() const { return static_cast<Level>(level_.load(std::memory_order_relaxed)); }
  bool Enabled(Level l) const { return static_cast<int>(l) >= level_.load(std::memory_order_relaxed); }

  void Log(Level l, std::string_view msg, std::initializer_list<Field> fields, const utils::SourceLocation& loc);
  void Log(Level l, std::string_view msg, const std::vector<Field>& fields, const utils::SourceLocation& loc);
  // Waits until every line logged before the call is written, then syncs the output.
  void Sync();
  // Lines dropped so far because the queue was full.
  uint64_t Dropped() const;
  // Queues a plain line for standard output when this logger's queue writes there; false
  // otherwise (or when the queue is full): the caller writes it itself.
  bool PushPlain(std::string_view line);

  // Replaces the output (tests); lines logged before the call still go to the previous one.
  // Returns the previous one.
  std::shared_ptr<Sink> SetSink(std::shared_ptr<Sink> sink);

  static Logger& Default();

 private:
  friend class Capture;
  class Queue;
  void Emit(Level l, std::string_view msg, const Field* f, size_t n, const utils::SourceLocation& loc);
  void StartQueue(size_t lines);  // under mu_
  void Drain();
  std::atomic<int> level_{0};
  std::mutex mu_;  // guards sink_; taken per line only while no queue runs, else per batch
  std::shared_ptr<Sink> sink_;
  bool initialised_ = false;
  std::unique_ptr<Queue> queueOwner_;
  std::atomic<Queue*> queue_{nullptr};
  std::atomic<bool> plainToQueue_{false};
};

// Builds the line text (without writing it); exposed for tests.
std::string FormatLine(std::chrono::system_clock::time_point t, Level l, const utils::SourceLocation& loc,
                       std::string_view msg, const Field* fields, size_t n);

// Collects the default logger's lines while alive (tests); Lines and Text first wait for the
// lines already logged. Not for concurrent use of two.
class Capture {
 public:
  Capture();
  ~Capture();
  std::vector<std::string> Lines() const;
  std::string Text() const;

 private:
  class Buffer;
  std::shared_ptr<Buffer> buf_;
  std::shared_ptr<Sink> prev_;
  Level prevLevel_;
};

// Package-level calls on the default logger.
utils::Error Init(std::string_view file, std::string_view level);
void SetLevel(std::string_view level);
void Sync();
uint64_t Dropped();

// Whether the default logger writes debug lines: callers test it before building the fields
// of a debug line on a hot path.
inline bool DebugEnabled() { return Logger::Default().Enabled(Level::Debug); }

void Debug(std::string_view msg, std::initializer_list<Field> fields = {},
           utils::SourceLocation loc = utils::SourceLocation::current());
void Info(std::string_view msg, std::initializer_list<Field> fields = {},
          utils::SourceLocation loc = utils::SourceLocation::current());
void Warn(std::string_view msg, std::initializer_list<Field> fields = {},
          utils::SourceLocation loc = utils::SourceLocation::current());
void Error(std::string_view msg, std::initializer_list<Field> fields = {},
           utils::SourceLocation loc = utils::SourceLocation::current());

template <class... A>
void Logf(Level l, const Format& fmt, const A&... args) {
  Logger& lg = Logger::Default();
  if (!lg.Enabled(l)) return;
  lg.Log(l, utils::Sprintf(fmt.text, args...), {}, fmt.loc);
}

template <class... A>
void SDebugf(Format fmt, const A&... args) { Logf(Level::Debug, fmt, args...); }
template <class... A>
void SInfof(Format fmt, const A&... args) { Logf(Level::Info, fmt, args...); }
template <class... A>
void SWarnf(Format fmt, const A&... args) { Logf(Level::Warn, fmt, args...); }
template <class... A>
void SErrorf(Format fmt, const A&... args) { Logf(Level::Error, fmt, args...); }

// The first value of a print-joined entry, carrying the caller's location (taken where the
// value is converted, at the call site).
struct FirstValue {
  utils::gofmt::Arg arg;
  utils::SourceLocation loc;
  template <class T>
  FirstValue(const T& v, utils::SourceLocation l = utils::SourceLocation::current())  // NOLINT: implicit
      : arg(utils::gofmt::MakeArg(v)), loc(l) {}
};

template <class... A>
void LogJoined(Level l, const FirstValue& first, const A&... rest) {
  Logger& lg = Logger::Default();
  if (!lg.Enabled(l)) return;
  const utils::gofmt::Arg arr[] = {first.arg, utils::gofmt::MakeArg(rest)...};
  lg.Log(l, utils::gofmt::Join(arr), {}, first.loc);
}

// Print-joined values: log::SInfo("got", n, "items") logs "got3items"; a blank stands
// between two neighbours only when neither is a text.
template <class... A>
void SDebug(FirstValue first, const A&... rest) { LogJoined(Level::Debug, first, rest...); }
template <class... A>
void SInfo(FirstValue first, const A&... rest) { LogJoined(Level::Info, first, rest...); }

// Redaction helpers for anything that may carry a secret.

// The URL without user info, query and fragment: "https://u:p@h/x?token=1#f" -> "https://h/x".
std::string RedactURL(std::string_view url);
// True for names of secret values: passwords, secrets, tokens, keys, signatures, tickets,
// session keys, cookies, verification codes (letter case ignored).
bool IsSecretName(std::string_view name);
// "a=1&password=x" -> "a=1&password=***" (query or form text).
std::string RedactKV(std::string_view query);
// A copy of the map with secret values replaced by "***".
std::map<std::string, std::string> RedactMap(const std::map<std::string, std::string>& m);
// A free text (an error's) with every http/https URL in it shown as RedactURL shows it, and
// the value of every name=value pair whose name IsSecretName replaced by "***".
std::string RedactText(std::string_view text);
// A JSON text with every secret member's value (at any depth) replaced by "***"; a text
// that is not JSON gives "<non-json body of N bytes>".
std::string RedactJSON(std::string_view json);

}  // namespace brisend::log
