// Concurrency limiters: a fixed number of slots; a request takes one before its work and gives
// it back when done, and is refused at once when every slot is taken.
//
// Thread rules: Increment, Decrement and Limit may be called from any thread at any time; each
// is one lock-free atomic operation and allocates nothing. Init runs once at start-up.
// References returned by Limit and Default stay valid for the life of the process.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

namespace brisend::rate {

inline constexpr int64_t kDefaultSlots = 1200;   // default limiter before Init
inline constexpr int64_t kFallbackSlots = 1000;  // Init with a count of 0 or less
inline constexpr int64_t kCoreSlots = 1200;      // "core"
inline constexpr int64_t kWechatSlots = 300;     // "wechat"

class Limiter {
 public:
  explicit Limiter(int64_t slots) : capacity_(slots < 0 ? 0 : slots) {}
  Limiter(const Limiter&) = delete;
  Limiter& operator=(const Limiter&) = delete;

  // Takes one slot; false at once when every slot is taken.
  bool Increment() noexcept;
  // Gives one slot back; does nothing when no slot is taken.
  void Decrement() noexcept;

  int64_t Capacity() const noexcept { return capacity_; }
  int64_t InUse() const noexcept { return used_.load(std::memory_order_relaxed); }

 private:
  const int64_t capacity_;
  std::atomic<int64_t> used_{0};
};

// The default limiter and the named ones. One process-wide instance (Default()); tests build
// their own.
class Limiters {
 public:
  Limiters();
  Limiters(const Limiters&) = delete;
  Limiters& operator=(const Limiters&) = delete;

  // First call: the default limiter gets `slots` (1000 when 0 or less), and "core" and
  // "wechat" are made anew. Later calls do nothing.
  void Init(int64_t slots);
  Limiter& DefaultLimiter() noexcept { return *default_.load(std::memory_order_acquire); }
  // The named limiter, or the default one when the name is unknown.
  Limiter& Limit(std::string_view name) noexcept;

  static Limiters& Default();

 private:
  struct Named {
    std::string name;
    Limiter* limiter;
  };
  struct Table {
    std::vector<Named> entries;
  };
  void MakeTable(int64_t defaultSlots);

  std::once_flag once_;
  std::mutex mu_;
  std::atomic<Limiter*> default_{nullptr};
  std::atomic<const Table*> table_{nullptr};
  // Every limiter and table ever made: earlier ones stay valid for holders of references.
  std::vector<std::unique_ptr<Limiter>> all_;
  std::vector<std::unique_ptr<Table>> tables_;
};

// Package-level calls on the process-wide limiters.
void Init(int64_t slots);
bool Increment() noexcept;
void Decrement() noexcept;
Limiter& Limit(std::string_view name) noexcept;

// Holds one slot for a scope: Increment on construction, Decrement on destruction when taken.
class Slot {
 public:
  explicit Slot(Limiter& l) noexcept : l_(&l), held_(l.Increment()) {}
  ~Slot() {
    if (held_) l_->Decrement();
  }
  Slot(const Slot&) = delete;
  Slot& operator=(const Slot&) = delete;
  bool Held() const noexcept { return held_; }

 private:
  Limiter* l_;
  bool held_;
};

}  // namespace brisend::rate
