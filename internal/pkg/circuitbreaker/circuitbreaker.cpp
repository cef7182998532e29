// Lock-free breaker state machine and fixed-window statistics.
#include "internal/pkg/circuitbreaker/circuitbreaker.h"

#include <chrono>
#include <cmath>
#include <string>
#include <unordered_map>

namespace brisend::circuitbreaker {

std::string_view StateName(State s) {
  switch (s) {
    case State::Closed:
      return "Closed";
    case State::HalfOpen:
      return "HalfOpen";
    case State::Open:
      return "Open";
  }
  return "Undefined";
}

std::string_view StrategyName(Strategy s) {
  switch (s) {
    case Strategy::SlowRequestRatio:
      return "SlowRequestRatio";
    case Strategy::ErrorRatio:
      return "ErrorRatio";
  }
  return "Undefined";
}

utils::Error ValidateRule(const Rule& r) {
  if (r.Resource.empty()) return utils::Error("empty resource name");
  if (r.Strategy != Strategy::SlowRequestRatio && r.Strategy != Strategy::ErrorRatio)
    return utils::Error("unsupported circuit breaker strategy of resource " + r.Resource);
  if (r.StatIntervalMs == 0)
    return utils::Error("invalid stat interval 0 of resource " + r.Resource);
  if (r.RetryTimeoutMs == 0)
    return utils::Error("invalid retry timeout 0 of resource " + r.Resource);
  if (!(r.Threshold >= 0.0 && r.Threshold <= 1.0))
    return utils::Error("invalid ratio threshold of resource " + r.Resource +
                        ": must be within [0.0, 1.0]");
  return {};
}

enum class Pass { Refuse, Pass, Probe };

// One rule's breaker. All members are atomics; no lock is taken on the call path.
class Breaker {
 public:
  Breaker(Rule r, const Breakers* owner) : rule_(std::move(r)), owner_(owner) {}

  const Rule& rule() const { return rule_; }
  State state() const { return static_cast<State>(state_.load(std::memory_order_acquire)); }

  Pass TryPass(int64_t now) {
    State s = state();
    if (s == State::Closed) return Pass::Pass;
    if (s == State::Open && now >= nextRetry_.load(std::memory_order_acquire)) {
      if (Transit(State::Open, State::HalfOpen, 0)) return Pass::Probe;
    }
    return Pass::Refuse;
  }

  // The trial call of this breaker was refused by another breaker of the resource.
  void RevertProbe(int64_t now) {
    nextRetry_.store(now + rule_.RetryTimeoutMs, std::memory_order_release);
    Transit(State::HalfOpen, State::Open, 0);
  }

  void OnComplete(int64_t rtMs, bool failed, bool probe, int64_t now) {
    const bool bad = rule_.Strategy == Strategy::SlowRequestRatio
                         ? rtMs > static_cast<int64_t>(rule_.MaxAllowedRtMs)
                         : failed;
    Count(bad, now);
    if (probe) {
      if (bad) {
        nextRetry_.store(now + rule_.RetryTimeoutMs, std::memory_order_release);
        Transit(State::HalfOpen, State::Open, 1.0);
      } else if (Transit(State::HalfOpen, State::Closed, 0)) {
        Reset(now);
      }
      return;
    }
    if (state() != State::Closed) return;
    const uint64_t total = total_.load(std::memory_order_relaxed);
    const uint64_t badCount = std::min(bad_.load(std::memory_order_relaxed), total);
    if (total == 0 || total < rule_.MinRequestAmount || badCount == 0) return;
    const double ratio = static_cast<double>(badCount) / static_cast<double>(total);
    if (ratio + 1e-12 < rule_.Threshold) return;
    nextRetry_.store(now + rule_.RetryTimeoutMs, std::memory_order_release);
    Transit(State::Closed, State::Open, ratio);
  }

 private:
  bool Transit(State from, State to, double snapshot) {
    int32_t expect = static_cast<int32_t>(from);
    if (!state_.compare_exchange_strong(expect, static_cast<int32_t>(to),
                                        std::memory_order_acq_rel))
      return false;
    owner_->Notify(from, to, rule_, snapshot);
    return true;
  }

  // Fixed window of StatIntervalMs aligned to the clock; the first completion in a newer
  // window resets the counts.
  void Count(bool bad, int64_t now) {
    const int64_t iv = rule_.StatIntervalMs;
    const int64_t ws = now - ((now % iv) + iv) % iv;
    int64_t cur = windowStart_.load(std::memory_order_acquire);
    while (cur < ws) {
      if (windowStart_.compare_exchange_weak(cur, ws, std::memory_order_acq_rel)) {
        total_.store(0, std::memory_order_relaxed);
        bad_.store(0, std::memory_order_relaxed);
        break;
      }
    }
    total_.fetch_add(1, std::memory_order_relaxed);
    if (bad) bad_.fetch_add(1, std::memory_order_relaxed);
  }

  void Reset(int64_t now) {
    const int64_t iv = rule_.StatIntervalMs;
    windowStart_.store(now - ((now % iv) + iv) % iv, std::memory_order_release);
    total_.store(0, std::memory_order_relaxed);
    bad_.store(0, std::memory_order_relaxed);
  }

  const Rule rule_;
  const Breakers* owner_;
  std::atomic<int32_t> state_{static_cast<int32_t>(State::Closed)};
  std::atomic<int64_t> nextRetry_{0};
  std::atomic<int64_t> windowStart_{INT64_MIN};
  std::atomic<uint64_t> total_{0};
  std::atomic<uint64_t> bad_{0};
};

namespace {
struct NameHash {
  using is_transparent = void;
  size_t operator()(std::string_view s) const noexcept { return std::hash<std::string_view>{}(s); }
};
struct NameEq {
  using is_transparent = void;
  bool operator()(std::string_view a, std::string_view b) const noexcept { return a == b; }
};
}  // namespace

struct Breakers::Table {
  std::unordered_map<std::string, std::vector<std::unique_ptr<Breaker>>, NameHash, NameEq>
      byResource;
};

Entry::Entry(Entry&& o) noexcept {
  *this = std::move(o);
}

Entry& Entry::operator=(Entry&& o) noexcept {
  if (this != &o) {
    Exit();
    owner_ = o.owner_;
    breakers_ = o.breakers_;
    startMs_ = o.startMs_;
    probes_ = o.probes_;
    blocked_ = o.blocked_;
    failed_ = o.failed_;
    done_ = o.done_;
    o.done_ = true;
    o.breakers_ = nullptr;
  }
  return *this;
}

void Entry::Exit() {
  if (done_) return;
  done_ = true;
  if (blocked_ || breakers_ == nullptr) return;
  const int64_t now = owner_->NowMs();
  const int64_t rt = now - startMs_;
  for (size_t i = 0; i < breakers_->size(); ++i) {
    (*breakers_)[i]->OnComplete(rt, failed_, i < 64 && (probes_ >> i) & 1, now);
  }
}

Breakers::Breakers(Clock clock) : clock_(std::move(clock)) {
  if (!clock_) {
    clock_ = [] {
      return std::chrono::duration_cast<std::chrono::milliseconds>(
                 std::chrono::steady_clock::now().time_since_epoch())
          .count();
    };
  }
  auto empty = std::make_unique<Table>();
  table_.store(empty.get(), std::memory_order_release);
  tables_.push_back(std::move(empty));
}

Breakers::~Breakers() = default;

utils::Error Breakers::LoadRules(const std::vector<Rule>& rules) {
  auto t = std::make_unique<Table>();
  utils::Error first;
  for (const Rule& r : rules) {
    if (utils::Error e = ValidateRule(r)) {
      if (!first) first = e;
      continue;
    }
    t->byResource[r.Resource].push_back(std::make_unique<Breaker>(r, this));
  }
  std::lock_guard<std::mutex> g(mu_);
  table_.store(t.get(), std::memory_order_release);
  tables_.push_back(std::move(t));  // earlier tables stay alive for entries still using them
  return first;
}

std::vector<Rule> Breakers::Rules() const {
  std::vector<Rule> out;
  for (const auto& [name, list] : table()->byResource)
    for (const auto& b : list) out.push_back(b->rule());
  return out;
}

void Breakers::AddListener(std::shared_ptr<StateChangeListener> l) {
  if (!l) return;
  std::lock_guard<std::mutex> g(mu_);
  listeners_.push_back(std::move(l));
}

void Breakers::Notify(State prev, State next, const Rule& r, double snapshot) const {
  std::vector<std::shared_ptr<StateChangeListener>> ls;
  {
    std::lock_guard<std::mutex> g(mu_);
    ls = listeners_;
  }
  for (const auto& l : ls) {
    switch (next) {
      case State::Closed:
        l->OnTransformToClosed(prev, r);
        break;
      case State::HalfOpen:
        l->OnTransformToHalfOpen(prev, r);
        break;
      case State::Open:
        l->OnTransformToOpen(prev, r, snapshot);
        break;
    }
  }
}

Entry Breakers::Enter(std::string_view resource) {
  Entry e;
  const Table* t = table();
  auto it = t->byResource.find(resource);
  if (it == t->byResource.end()) return e;  // no rules: passes, nothing to record
  const int64_t now = clock_();
  uint64_t probes = 0;
  const auto& list = it->second;
  for (size_t i = 0; i < list.size(); ++i) {
    const Pass p = list[i]->TryPass(now);
    if (p == Pass::Refuse) {
      for (size_t j = 0; j < i && j < 64; ++j)
        if ((probes >> j) & 1) list[j]->RevertProbe(now);
      e.blocked_ = true;
      return e;
    }
    if (p == Pass::Probe && i < 64) probes |= uint64_t{1} << i;
  }
  e.owner_ = this;
  e.breakers_ = &list;
  e.startMs_ = now;
  e.probes_ = probes;
  e.done_ = false;
  return e;
}

State Breakers::StateOf(std::string_view resource, Strategy s) const {
  const Table* t = table();
  auto it = t->byResource.find(resource);
  if (it == t->byResource.end()) return State::Closed;
  for (const auto& b : it->second)
    if (b->rule().Strategy == s) return b->state();
  return State::Closed;
}

Breakers& Breakers::Default() {
  static Breakers* b = new Breakers();  // never destroyed: entries may outlive static teardown
  return *b;
}

}  // namespace brisend::circuitbreaker
