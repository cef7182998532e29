/*
 * Counts slots with compare-and-swap loops and finds limiters by name. A Limiters object starts
 * with a default set; its first Init builds another set and publishes it through atomic pointers,
 * which lookups read without a lock. Replaced limiters are kept, so a caller holding a reference
 * across Init can still give its slot back to the limiter it came from.
 */
#include "internal/pkg/rate/rate.h"

namespace brisend::rate {

bool Limiter::Increment() noexcept {
  int64_t cur = used_.load(std::memory_order_relaxed);
  while (cur < capacity_) {
    // A failed exchange reloads cur, so the bound is tested again before each attempt and the
    // count cannot pass capacity_.
    if (used_.compare_exchange_weak(cur, cur + 1, std::memory_order_acq_rel,
                                    std::memory_order_relaxed))
      return true;
  }
  return false;
}

void Limiter::Decrement() noexcept {
  int64_t cur = used_.load(std::memory_order_relaxed);
  // The same loop with a floor of zero: a surplus call leaves the count at 0 and cannot create
  // extra capacity.
  while (cur > 0) {
    if (used_.compare_exchange_weak(cur, cur - 1, std::memory_order_acq_rel,
                                    std::memory_order_relaxed))
      return;
  }
}

Limiters::Limiters() {
  MakeTable(kDefaultSlots);
}

void Limiters::MakeTable(int64_t defaultSlots) {
  std::lock_guard<std::mutex> g(mu_);
  auto def = std::make_unique<Limiter>(defaultSlots);
  auto wechat = std::make_unique<Limiter>(kWechatSlots);
  auto core = std::make_unique<Limiter>(kCoreSlots);
  auto t = std::make_unique<Table>();
  // The table holds plain pointers; ownership goes to all_ below.
  t->entries = {{"wechat", wechat.get()}, {"core", core.get()}};
  default_.store(def.get(), std::memory_order_release);
  table_.store(t.get(), std::memory_order_release);
  all_.push_back(std::move(def));
  all_.push_back(std::move(wechat));
  all_.push_back(std::move(core));
  tables_.push_back(std::move(t));
}

void Limiters::Init(int64_t slots) {
  std::call_once(once_, [&] { MakeTable(slots <= 0 ? kFallbackSlots : slots); });
}

Limiter& Limiters::Limit(std::string_view name) noexcept {
  const Table* t = table_.load(std::memory_order_acquire);
  // A published table is not changed again, so scanning it needs no lock.
  for (const Named& n : t->entries)
    if (n.name == name) return *n.limiter;
  return DefaultLimiter();
}

Limiters& Limiters::Default() {
  static Limiters* l = new Limiters();  // never destroyed: slots may be returned during exit
  return *l;
}

void Init(int64_t slots) {
  Limiters::Default().Init(slots);
}
bool Increment() noexcept {
  return Limiters::Default().DefaultLimiter().Increment();
}
void Decrement() noexcept {
  Limiters::Default().DefaultLimiter().Decrement();
}
Limiter& Limit(std::string_view name) noexcept {
  return Limiters::Default().Limit(name);
}

}  // namespace brisend::rate
