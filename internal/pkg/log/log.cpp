// Process logger: line encoding, level handling and the default instance.
#include "internal/pkg/log/log.h"
#include "libs/utils/stdout_line.h"

#include <linux/futex.h>
#include <pthread.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <boost/stacktrace.hpp>

#include <cerrno>
#include <charconv>
#include <cmath>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <thread>

namespace brisend::log {
namespace {

char Lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

std::string ToLower(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = Lower(c);
  return out;
}

// JSON string body escaping: quote, backslash and control bytes; invalid UTF-8 as U+FFFD.
void AppendJSONString(std::string& out, std::string_view s) {
  static const char hex[] = "0123456789abcdef";
  out += '"';
  for (size_t i = 0; i < s.size();) {
    const auto c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      switch (c) {
        case '"': out += "\\\""; break;
        case '\\': out += "\\\\"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        default:
          if (c < 0x20) {
            out += "\\u00";
            out += hex[c >> 4];
            out += hex[c & 15];
          } else {
            out += static_cast<char>(c);
          }
      }
      ++i;
      continue;
    }
    size_t n = 0;
    uint32_t cp = 0, min = 0;
    if ((c & 0xE0) == 0xC0) n = 2, cp = c & 0x1F, min = 0x80;
    else if ((c & 0xF0) == 0xE0) n = 3, cp = c & 0x0F, min = 0x800;
    else if ((c & 0xF8) == 0xF0) n = 4, cp = c & 0x07, min = 0x10000;
    bool ok = n != 0 && i + n <= s.size();
    for (size_t k = 1; ok && k < n; ++k) {
      const auto cc = static_cast<unsigned char>(s[i + k]);
      if ((cc & 0xC0) != 0x80) ok = false;
      else cp = (cp << 6) | (cc & 0x3F);
    }
    if (ok && (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF))) ok = false;
    if (!ok) {
      out += "\\ufffd";
      ++i;
      continue;
    }
    out.append(s, i, n);
    i += n;
  }
  out += '"';
}

void AppendDouble(std::string& out, double d) {
  if (std::isnan(d)) {
    out += "\"NaN\"";
    return;
  }
  if (std::isinf(d)) {
    out += d > 0 ? "\"+Inf\"" : "\"-Inf\"";
    return;
  }
  char buf[400];
  auto r = std::to_chars(buf, buf + sizeof buf, d, std::chars_format::fixed);
  if (r.ec != std::errc()) r = std::to_chars(buf, buf + sizeof buf, d);
  out.append(buf, r.ptr);
}

// "folder/file.cpp" from a full path.
std::string_view ShortCaller(std::string_view path) {
  const size_t last = path.rfind('/');
  if (last == std::string_view::npos || last == 0) return path;
  const size_t prev = path.rfind('/', last - 1);
  if (prev == std::string_view::npos) return path;
  return path.substr(prev + 1);
}

}  // namespace

utils::Result<Level> ParseLevel(std::string_view name) {
  const std::string l = ToLower(name);
  if (l.empty() || l == "info") return Level::Info;
  if (l == "debug") return Level::Debug;
  if (l == "warn") return Level::Warn;
  if (l == "error") return Level::Error;
  if (l == "dpanic") return Level::DPanic;
  if (l == "panic") return Level::Panic;
  if (l == "fatal") return Level::Fatal;
  return utils::Errorf("unrecognized level: %q", name);
}

std::string_view LevelName(Level l) {
  switch (l) {
    case Level::Debug: return "DEBUG";
    case Level::Info: return "INFO";
    case Level::Warn: return "WARN";
    case Level::Error: return "ERROR";
    case Level::DPanic: return "DPANIC";
    case Level::Panic: return "PANIC";
    case Level::Fatal: return "FATAL";
  }
  return "INFO";
}

namespace {

void AppendLine(std::string& out, std::chrono::system_clock::time_point t, Level l, const utils::SourceLocation& loc,
                std::string_view msg, const Field* fields, size_t n) {
  out.reserve(out.size() + 64 + msg.size() + 24 * n);
  const auto since = t.time_since_epoch();
  auto secs = std::chrono::duration_cast<std::chrono::seconds>(since);
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(since - secs).count();
  if (ms < 0) {
    ms += 1000;
    secs -= std::chrono::seconds(1);
  }
  const time_t tt = static_cast<time_t>(secs.count());
  struct tm tm {};
  localtime_r(&tt, &tm);
  char buf[64];
  std::snprintf(buf, sizeof buf, "%04d-%02d-%02dT%02d:%02d:%02d.%03d", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday,
                tm.tm_hour, tm.tm_min, tm.tm_sec, static_cast<int>(ms));
  out += buf;
  const long off = tm.tm_gmtoff;
  if (off == 0) {
    out += 'Z';
  } else {
    const long a = off < 0 ? -off : off;
    std::snprintf(buf, sizeof buf, "%c%02ld%02ld", off < 0 ? '-' : '+', a / 3600, (a % 3600) / 60);
    out += buf;
  }
  out += '\t';
  out += LevelName(l);
  out += '\t';
  out += ShortCaller(loc.file_name());
  out += ':';
  out += std::to_string(loc.line());
  out += '\t';
  out += msg;
  if (n > 0) {
    out += "\t{";
    for (size_t k = 0; k < n; ++k) {
      const Field& f = fields[k];
      if (k) out += ',';
      AppendJSONString(out, f.key);
      out += ':';
      switch (f.type) {
        case Field::Type::String:
        case Field::Type::Error: AppendJSONString(out, f.str); break;
        case Field::Type::Int:
        case Field::Type::Duration: out += std::to_string(f.i); break;
        case Field::Type::Uint: out += std::to_string(f.u); break;
        case Field::Type::Double: AppendDouble(out, f.d); break;
        case Field::Type::Bool: out += f.b ? "true" : "false"; break;
        case Field::Type::UintList:
          out += '[';
          for (size_t j = 0; j < f.list.size(); ++j) {
            if (j) out += ',';
            out += std::to_string(f.list[j]);
          }
          out += ']';
          break;
      }
    }
    out += '}';
  }
  out += '\n';
}

}  // namespace

std::string FormatLine(std::chrono::system_clock::time_point t, Level l, const utils::SourceLocation& loc,
                       std::string_view msg, const Field* fields, size_t n) {
  std::string out;
  AppendLine(out, t, l, loc, msg, fields, n);
  return out;
}

void StdoutSink::Write(std::string_view line) {
  utils::WriteStdout(line);
}

// Bounded multi-producer, single-consumer ring of lines (a sequence number per cell, as in
// Vyukov's bounded queue): a producer claims a cell with one compare-and-swap and never waits;
// the writer thread sleeps on a futex word only when the ring is empty. After writing, the
// writer naps (at most kNap) before it looks again, and producers leave a napping writer be
// until a quarter of the ring is filled: under load it writes a batch per nap instead of
// being woken, and writing, once per line. A writer that found nothing after its nap sleeps
// until the next line. Sync and stop wake it at once.
class Logger::Queue {
 public:
  Queue(Logger& owner, size_t lines) : owner_(owner) {
    size_t n = 2;
    while (n < lines) n <<= 1;
    mask_ = n - 1;
    cells_ = std::make_unique<Cell[]>(n);
    for (size_t i = 0; i < n; ++i) cells_[i].seq.store(i, std::memory_order_relaxed);
    writer_ = std::thread([this] {
      pthread_setname_np(pthread_self(), "log-writer");
      Run();
    });
  }

  ~Queue() {
    stop_.store(true, std::memory_order_seq_cst);
    Wake(true);
    writer_.join();
  }

  // False when the ring is full (the line is counted as dropped).
  bool Push(std::string_view line) {
    uint64_t pos = head_.load(std::memory_order_relaxed);
    Cell* c;
    for (;;) {
      c = &cells_[pos & mask_];
      const uint64_t seq = c->seq.load(std::memory_order_acquire);
      const auto dif = static_cast<int64_t>(seq - pos);
      if (dif == 0) {
        if (head_.compare_exchange_weak(pos, pos + 1, std::memory_order_relaxed)) break;
      } else if (dif < 0) {
        dropped_.fetch_add(1, std::memory_order_relaxed);
        return false;
      } else {
        pos = head_.load(std::memory_order_relaxed);
      }
    }
    c->line.assign(line);
    c->seq.store(pos + 1, std::memory_order_release);
    // Urgent once a quarter of the ring waits (done_ may already be past pos).
    Wake(static_cast<int64_t>(pos + 1 - done_.load(std::memory_order_relaxed)) > static_cast<int64_t>((mask_ + 1) / 4));
    return true;
  }

  // Waits until every line claimed before the call is written.
  void Drain() {
    if (onWriter_) return;  // the writer's own lines are written in order anyway
    const uint64_t target = head_.load(std::memory_order_seq_cst);
    if (done_.load(std::memory_order_seq_cst) >= target) return;
    syncWaiters_.fetch_add(1, std::memory_order_seq_cst);
    Wake(true);
    {
      std::unique_lock<std::mutex> lk(syncMu_);
      syncCv_.wait(lk, [&] { return done_.load(std::memory_order_seq_cst) >= target; });
    }
    syncWaiters_.fetch_sub(1, std::memory_order_seq_cst);
  }

  uint64_t Dropped() const { return dropped_.load(std::memory_order_relaxed); }

 private:
  struct Cell {
    std::atomic<uint64_t> seq{0};
    std::string line;
  };
  static constexpr size_t kBatch = 256;         // lines written per hold of the sink lock
  static constexpr size_t kKeepCapacity = 4096;  // larger cell buffers are given back
  static constexpr std::chrono::milliseconds kNap{2};
  // Values of sleeping_.
  static constexpr uint32_t kAwake = 0, kAsleep = 1, kNapping = 2;

  // Wakes the writer if it sleeps (a napping one only when urgent); the fence orders the
  // caller's store before the check, as the writer's fence orders its sleeping flag before
  // its last look at the ring.
  void Wake(bool urgent) {
    std::atomic_thread_fence(std::memory_order_seq_cst);
    const uint32_t s = sleeping_.load(std::memory_order_relaxed);
    if (s == kAwake || (s == kNapping && !urgent)) return;
    if (sleeping_.exchange(kAwake) != kAwake) FutexWake(sleeping_);
  }

  // The futex calls themselves: the nap needs a time-out, which std::atomic's wait lacks.
  static void FutexWait(std::atomic<uint32_t>& word, uint32_t expected, const timespec* timeout) {
    ::syscall(SYS_futex, reinterpret_cast<uint32_t*>(&word), FUTEX_WAIT_PRIVATE, expected, timeout, nullptr, 0);
  }
  static void FutexWake(std::atomic<uint32_t>& word) {
    ::syscall(SYS_futex, reinterpret_cast<uint32_t*>(&word), FUTEX_WAKE_PRIVATE, 1, nullptr, nullptr, 0);
  }

  bool Ready(uint64_t k = 0) const {
    return cells_[(tail_ + k) & mask_].seq.load(std::memory_order_acquire) == tail_ + k + 1;
  }

  // Sleeps in state `state` (kAsleep: until woken; kNapping: at most kNap) unless there is
  // work; false when it did not sleep because of work.
  bool Sleep(uint32_t state) {
    sleeping_.store(state, std::memory_order_relaxed);
    std::atomic_thread_fence(std::memory_order_seq_cst);
    if (Ready() || syncWaiters_.load(std::memory_order_relaxed) != 0 || stop_.load(std::memory_order_seq_cst)) {
      sleeping_.store(kAwake, std::memory_order_relaxed);
      return false;
    }
    if (state == kNapping) {
      static constexpr timespec nap{0, std::chrono::nanoseconds(kNap).count()};
      FutexWait(sleeping_, kNapping, &nap);
    } else {
      FutexWait(sleeping_, kAsleep, nullptr);
    }
    sleeping_.store(kAwake, std::memory_order_relaxed);
    return true;
  }

  void Run() {
    onWriter_ = true;
    uint64_t reported = 0;
    auto lastReport = std::chrono::steady_clock::now();
    std::string_view batch[kBatch];
    bool wrote = false;  // since the last sleep
    for (;;) {
      size_t n = 0;
      {
        std::lock_guard<std::mutex> g(owner_.mu_);
        while (n < kBatch && Ready(n)) {
          batch[n] = cells_[(tail_ + n) & mask_].line;
          ++n;
        }
        if (n > 0 && owner_.sink_) owner_.sink_->WriteBatch(std::span<const std::string_view>(batch, n));
        for (size_t k = 0; k < n; ++k) {
          Cell& c = cells_[tail_ & mask_];
          if (c.line.capacity() > kKeepCapacity) std::string().swap(c.line);
          c.seq.store(tail_ + mask_ + 1, std::memory_order_release);
          ++tail_;
        }
      }
      if (n > 0) {
        const uint64_t dropped = dropped_.load(std::memory_order_relaxed);
        const auto now = std::chrono::steady_clock::now();
        if (dropped != reported && (!Ready() || now - lastReport >= std::chrono::seconds(1))) {
          // Caught up after an overflow (or a second into one): say once how many lines were lost.
          lastReport = now;
          const Field f[] = {{"dropped", dropped - reported}, {"total", dropped}};
          const std::string line = FormatLine(std::chrono::system_clock::now(), Level::Warn,
                                              utils::SourceLocation::current(), "log queue full, lines dropped", f, 2);
          reported = dropped;
          std::lock_guard<std::mutex> g(owner_.mu_);
          if (owner_.sink_) owner_.sink_->Write(line);
        }
        done_.store(tail_, std::memory_order_seq_cst);
        if (syncWaiters_.load(std::memory_order_seq_cst) != 0) {
          std::lock_guard<std::mutex> g(syncMu_);
          syncCv_.notify_all();
        }
        wrote = true;
        continue;
      }
      if (syncWaiters_.load(std::memory_order_seq_cst) != 0) {
        if (!Ready()) std::this_thread::yield();  // a Sync waits on a line still being stored
        continue;
      }
      if (stop_.load(std::memory_order_seq_cst)) {
        if (head_.load(std::memory_order_seq_cst) == tail_) return;
        std::this_thread::yield();  // a producer is still storing its line
        continue;
      }
      if (wrote) {
        // Lines came lately: more may follow within a nap.
        wrote = false;
        Sleep(kNapping);
      } else {
        Sleep(kAsleep);
      }
    }
  }

  Logger& owner_;
  size_t mask_ = 0;
  std::unique_ptr<Cell[]> cells_;
  alignas(64) std::atomic<uint64_t> head_{0};
  alignas(64) std::atomic<uint64_t> dropped_{0};
  alignas(64) std::atomic<uint32_t> sleeping_{kAwake};
  std::atomic<bool> stop_{false};
  std::atomic<uint32_t> syncWaiters_{0};
  alignas(64) uint64_t tail_ = 0;  // the writer's only
  std::atomic<uint64_t> done_{0};
  std::mutex syncMu_;
  std::condition_variable syncCv_;
  std::thread writer_;
  static thread_local bool onWriter_;
};

thread_local bool Logger::Queue::onWriter_ = false;

Logger::Logger() : sink_(std::make_shared<StdoutSink>()) {}

Logger::Logger(std::shared_ptr<Sink> sink, Level level) : sink_(std::move(sink)), initialised_(true) {
  SetLevel(level);
}

Logger::Logger(std::shared_ptr<Sink> sink, Level level, size_t queueLines) : Logger(std::move(sink), level) {
  std::lock_guard<std::mutex> g(mu_);
  StartQueue(queueLines);
}

Logger::~Logger() {
  Sync();
  queue_.store(nullptr, std::memory_order_release);
  queueOwner_.reset();  // the writer writes what is left, then ends
}

void Logger::StartQueue(size_t lines) {
  if (queueOwner_) return;
  queueOwner_ = std::make_unique<Queue>(*this, lines);
  queue_.store(queueOwner_.get(), std::memory_order_release);
}

utils::Error Logger::Init(std::string_view file, std::string_view level, RotateOptions opt) {
  auto lv = ParseLevel(level);
  if (!lv) return lv.error();
  SetLevel(*lv);
  std::lock_guard<std::mutex> g(mu_);
  if (initialised_) return {};
  initialised_ = true;
  if (!file.empty()) sink_ = std::make_shared<RotatingFile>(std::string(file), std::move(opt));
  StartQueue(kQueueLines);
  // Plain lines of the libraries join the queue while it writes standard output, so the
  // two kinds keep their order.
  if (file.empty() && this == &Default()) {
    plainToQueue_.store(true, std::memory_order_release);
    utils::SetStdoutLineHook([](std::string_view line) { return Default().PushPlain(line); });
  }
  // exit() (a return from main included) writes out what is still queued.
  if (this == &Default()) std::atexit([] { Logger::Default().Drain(); });
  return {};
}

void Logger::SetLevel(std::string_view name) {
  auto lv = ParseLevel(name);
  if (lv) SetLevel(*lv);
}

void Logger::Emit(Level l, std::string_view msg, const Field* f, size_t n, const utils::SourceLocation& loc) {
  if (!Enabled(l)) return;
  // Each thread formats into its own buffer; its capacity is kept between lines.
  thread_local std::string line;
  line.clear();
  AppendLine(line, std::chrono::system_clock::now(), l, loc, msg, f, n);
  if (l == Level::Fatal) line += boost::stacktrace::to_string(boost::stacktrace::stacktrace());
  Queue* q = queue_.load(std::memory_order_acquire);
  if (q == nullptr || (!q->Push(line) && l == Level::Fatal)) {
    std::lock_guard<std::mutex> g(mu_);
    if (sink_) sink_->Write(line);
  }
  if (q != nullptr && l == Level::Fatal) q->Drain();
  if (line.capacity() > 65536) std::string().swap(line);
}

void Logger::Log(Level l, std::string_view msg, std::initializer_list<Field> fields, const utils::SourceLocation& loc) {
  Emit(l, msg, fields.begin(), fields.size(), loc);
}

void Logger::Log(Level l, std::string_view msg, const std::vector<Field>& fields, const utils::SourceLocation& loc) {
  Emit(l, msg, fields.data(), fields.size(), loc);
}

void Logger::Drain() {
  if (Queue* q = queue_.load(std::memory_order_acquire)) q->Drain();
}

void Logger::Sync() {
  Drain();
  std::lock_guard<std::mutex> g(mu_);
  if (sink_) sink_->Sync();
}

uint64_t Logger::Dropped() const {
  const Queue* q = queue_.load(std::memory_order_acquire);
  return q ? q->Dropped() : 0;
}

bool Logger::PushPlain(std::string_view line) {
  if (!plainToQueue_.load(std::memory_order_acquire)) return false;
  Queue* q = queue_.load(std::memory_order_acquire);
  return q != nullptr && q->Push(line);
}

std::shared_ptr<Sink> Logger::SetSink(std::shared_ptr<Sink> sink) {
  // Another output: plain lines go to standard output themselves again.
  plainToQueue_.store(false, std::memory_order_release);
  Drain();
  std::lock_guard<std::mutex> g(mu_);
  std::swap(sink, sink_);
  return sink;
}

Logger& Logger::Default() {
  // Never destroyed: other static objects may log while the process ends.
  static Logger* d = new Logger();
  return *d;
}

class Capture::Buffer : public Sink {
 public:
  void Write(std::string_view line) override {
    std::lock_guard<std::mutex> g(mu);
    text.append(line);
  }
  mutable std::mutex mu;
  std::string text;
};

Capture::Capture() : buf_(std::make_shared<Buffer>()) {
  prevLevel_ = Logger::Default().GetLevel();
  prev_ = Logger::Default().SetSink(buf_);
}

Capture::~Capture() {
  Logger::Default().SetSink(prev_);
  Logger::Default().SetLevel(prevLevel_);
}

std::string Capture::Text() const {
  Logger::Default().Drain();
  std::lock_guard<std::mutex> g(buf_->mu);
  return buf_->text;
}

std::vector<std::string> Capture::Lines() const {
  const std::string t = Text();
  std::vector<std::string> out;
  size_t start = 0;
  while (start < t.size()) {
    size_t e = t.find('\n', start);
    if (e == std::string::npos) e = t.size();
    out.emplace_back(t.substr(start, e - start));
    start = e + 1;
  }
  return out;
}

utils::Error Init(std::string_view file, std::string_view level) { return Logger::Default().Init(file, level); }
void SetLevel(std::string_view level) { Logger::Default().SetLevel(level); }
void Sync() { Logger::Default().Sync(); }
uint64_t Dropped() { return Logger::Default().Dropped(); }

void Debug(std::string_view msg, std::initializer_list<Field> fields, utils::SourceLocation loc) {
  Logger::Default().Log(Level::Debug, msg, fields, loc);
}
void Info(std::string_view msg, std::initializer_list<Field> fields, utils::SourceLocation loc) {
  Logger::Default().Log(Level::Info, msg, fields, loc);
}
void Warn(std::string_view msg, std::initializer_list<Field> fields, utils::SourceLocation loc) {
  Logger::Default().Log(Level::Warn, msg, fields, loc);
}
void Error(std::string_view msg, std::initializer_list<Field> fields, utils::SourceLocation loc) {
  Logger::Default().Log(Level::Error, msg, fields, loc);
}

}  // namespace brisend::log
