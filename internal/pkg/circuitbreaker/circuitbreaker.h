// Circuit breakers per resource name, with slow-call-ratio and error-ratio rules.
//
// A caller enters a resource before a guarded exchange; the entry is refused while one of the
// resource's breakers is open. The entry records an error when the exchange failed and is
// exited when the exchange ends (the destructor exits it too). A breaker counts an exchange as
// slow when entry-to-exit took longer than its rule's longest acceptable time, and as failed
// when an error was recorded. A resource without rules always passes.
//
// States: Closed (calls pass) -> Open when, over the current statistics window of
// StatIntervalMs, at least MinRequestAmount exchanges completed and the share of slow (or
// failed) ones reached the rule's threshold (and is above 0). Open refuses every entry until
// RetryTimeoutMs have passed; the next entry then moves the breaker to HalfOpen and is the one
// trial exchange let through (other entries are refused meanwhile). The trial's outcome closes
// the breaker (statistics reset) or opens it again for another retry window.
//
// Thread rules: Enter, RecordError and Exit may be called from any thread at once; they take
// no lock and allocate nothing (a rule table is swapped in by LoadRules and old tables are kept
// alive for the life of the Breakers object). LoadRules and AddListener run at start-up.
// Listeners are called on the thread whose call made the change.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "libs/utils/error.h"

namespace brisend::circuitbreaker {

enum class State : int32_t { Closed = 0, HalfOpen = 1, Open = 2 };
enum class Strategy : int32_t { SlowRequestRatio = 0, ErrorRatio = 1 };

// "Closed", "HalfOpen", "Open", else "Undefined".
std::string_view StateName(State s);
// "SlowRequestRatio", "ErrorRatio", else "Undefined".
std::string_view StrategyName(Strategy s);

struct Rule {
  std::string Id;
  std::string Resource;
  circuitbreaker::Strategy Strategy = circuitbreaker::Strategy::SlowRequestRatio;
  uint32_t RetryTimeoutMs = 0;
  uint64_t MinRequestAmount = 0;
  uint32_t StatIntervalMs = 0;
  uint64_t MaxAllowedRtMs = 0;  // slow-call rule only
  double Threshold = 0;         // largest acceptable share of slow or failed calls, 0..1
};

// Why a rule cannot be used; empty when it can.
utils::Error ValidateRule(const Rule& r);

class StateChangeListener {
 public:
  virtual ~StateChangeListener() = default;
  virtual void OnTransformToClosed(State prev, const Rule& rule) = 0;
  virtual void OnTransformToHalfOpen(State prev, const Rule& rule) = 0;
  // snapshot: the share of slow or failed calls that tripped the rule (1 or 0 after a trial).
  virtual void OnTransformToOpen(State prev, const Rule& rule, double snapshot) = 0;
};

// Milliseconds from any fixed origin; the default is a steady clock.
using Clock = std::function<int64_t()>;

class Breaker;
class Breakers;

// One granted or refused entry. Movable; exits on destruction when granted.
class Entry {
 public:
  Entry() = default;
  Entry(Entry&& o) noexcept;
  Entry& operator=(Entry&& o) noexcept;
  Entry(const Entry&) = delete;
  Entry& operator=(const Entry&) = delete;
  ~Entry() { Exit(); }

  // True when the entry was refused because a breaker is open.
  bool Blocked() const { return blocked_; }
  // Marks the exchange as failed (counted by error-ratio rules at exit).
  void RecordError() { failed_ = true; }
  void RecordError(const utils::Error& err) {
    if (err) failed_ = true;
  }
  // Ends the exchange; later calls do nothing. Refused entries do nothing.
  void Exit();

 private:
  friend class Breakers;
  const Breakers* owner_ = nullptr;
  const std::vector<std::unique_ptr<Breaker>>* breakers_ = nullptr;
  int64_t startMs_ = 0;
  uint64_t probes_ = 0;  // bit i: this entry is the trial call of breaker i
  bool blocked_ = false;
  bool failed_ = false;
  bool done_ = true;
};

class Breakers {
 public:
  explicit Breakers(Clock clock = {});
  ~Breakers();
  Breakers(const Breakers&) = delete;
  Breakers& operator=(const Breakers&) = delete;

  // Replaces every rule. Invalid rules are left out; the first one's reason is returned.
  utils::Error LoadRules(const std::vector<Rule>& rules);
  // The rules now in force (for inspection).
  std::vector<Rule> Rules() const;
  void AddListener(std::shared_ptr<StateChangeListener> l);

  Entry Enter(std::string_view resource);
  // Current state of a resource's breaker for a strategy (Closed when it has no such rule).
  State StateOf(std::string_view resource, Strategy s) const;

  int64_t NowMs() const { return clock_(); }

  // The process-wide instance.
  static Breakers& Default();

 private:
  friend class Entry;
  friend class Breaker;
  struct Table;
  const Table* table() const { return table_.load(std::memory_order_acquire); }
  void Notify(State prev, State next, const Rule& r, double snapshot) const;

  Clock clock_;
  std::atomic<const Table*> table_{nullptr};
  mutable std::mutex mu_;  // guards tables_ and listeners_ writes
  std::vector<std::unique_ptr<Table>> tables_;
  std::vector<std::shared_ptr<StateChangeListener>> listeners_;
};

// Enter on the process-wide instance: `auto e = circuitbreaker::Enter("corecb");
// if (e.Blocked()) refuse; ...; e.RecordError(err);` (the entry exits when it goes out of scope).
inline Entry Enter(std::string_view resource) {
  return Breakers::Default().Enter(resource);
}

}  // namespace brisend::circuitbreaker
