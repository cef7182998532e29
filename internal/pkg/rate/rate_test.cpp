/*
 * Tests slot counting on a single Limiter, alone and under contention, then the set of named
 * limiters before and after Init. Most tests build their own objects. The last one uses the
 * process-wide instance, where only the first Init in the process takes effect.
 */
#include "internal/pkg/rate/rate.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

using brisend::rate::Limiter;
using brisend::rate::Limiters;

TEST(Rate, FullLimiterRefusesUntilASlotReturns) {
  Limiter l(300);
  for (int i = 0; i < 300; ++i) ASSERT_TRUE(l.Increment()) << i;
  EXPECT_FALSE(l.Increment());
  EXPECT_EQ(l.InUse(), 300);
  l.Decrement();
  EXPECT_TRUE(l.Increment());
  EXPECT_FALSE(l.Increment());
}

TEST(Rate, DecrementOnEmptyLimiterChangesNothing) {
  Limiter l(2);
  l.Decrement();
  l.Decrement();
  EXPECT_EQ(l.InUse(), 0);
  EXPECT_TRUE(l.Increment());
  EXPECT_TRUE(l.Increment());
  // Two slots were taken after two surplus returns; a count that had gone to -2 would have allowed
  // four.
  EXPECT_FALSE(l.Increment());  // capacity never exceeded after spurious decrements
}

TEST(Rate, SlotsUnderConcurrency) {
  Limiter l(64);
  std::atomic<int64_t> inside{0}, peak{0}, refused{0};
  std::vector<std::thread> ts;
  for (int t = 0; t < 8; ++t) {
    ts.emplace_back([&] {
      for (int i = 0; i < 20000; ++i) {
        if (!l.Increment()) {
          refused++;
          continue;
        }
        int64_t n = ++inside;
        int64_t p = peak.load();
        // Raises peak to n unless another thread has already stored a higher value; a failed
        // exchange reloads p.
        while (n > p && !peak.compare_exchange_weak(p, n)) {
        }
        // Lowered before the slot is returned, so inside never exceeds the number of slots taken.
        --inside;
        l.Decrement();
      }
    });
  }
  for (auto& t : ts) t.join();
  EXPECT_LE(peak.load(), 64);
  EXPECT_EQ(l.InUse(), 0);

  // Fill from many threads at once: exactly capacity slots are granted.
  Limiter full(100);
  std::atomic<int> granted{0};
  ts.clear();
  for (int t = 0; t < 8; ++t)
    ts.emplace_back([&] {
      // 8 x 50 = 400 attempts compete for 100 slots and none is given back, so exactly 100 must
      // succeed.
      for (int i = 0; i < 50; ++i)
        if (full.Increment()) granted++;
    });
  for (auto& t : ts) t.join();
  EXPECT_EQ(granted.load(), 100);
}

TEST(Rate, InitAndNamedLimiters) {
  struct Case {
    int64_t arg;
    int64_t want;
  } cases[] = {{300, 300}, {0, 1000}, {-5, 1000}};
  for (const Case& c : cases) {
    Limiters p;
    EXPECT_EQ(p.DefaultLimiter().Capacity(), 1200);
    EXPECT_EQ(p.Limit("core").Capacity(), 1200);
    EXPECT_EQ(p.Limit("wechat").Capacity(), 300);
    // Stays valid after Init because old limiters are kept, which makes the address comparison
    // below meaningful.
    Limiter& coreBefore = p.Limit("core");
    p.Init(c.arg);
    EXPECT_EQ(p.DefaultLimiter().Capacity(), c.want);
    EXPECT_NE(&p.Limit("core"), &coreBefore);  // made anew
    EXPECT_EQ(p.Limit("core").Capacity(), 1200);
    EXPECT_EQ(p.Limit("wechat").Capacity(), 300);
    p.Init(7);  // later calls change nothing
    EXPECT_EQ(p.DefaultLimiter().Capacity(), c.want);
    EXPECT_EQ(&p.Limit("core"), &p.Limit("core"));
    EXPECT_EQ(&p.Limit("unknown"), &p.DefaultLimiter());
    EXPECT_EQ(&p.Limit(""), &p.DefaultLimiter());
  }
}

TEST(Rate, PackageLevelAndSlotGuard) {
  brisend::rate::Init(2);
  // "x" is not a known name, so this is the default limiter with the two slots just set.
  EXPECT_EQ(brisend::rate::Limit("x").Capacity(), 2);
  {
    brisend::rate::Slot a(brisend::rate::Limit("x"));
    brisend::rate::Slot b(brisend::rate::Limit("x"));
    // Refused, as both slots are taken; its destructor must therefore not give one back.
    brisend::rate::Slot c(brisend::rate::Limit("x"));
    EXPECT_TRUE(a.Held());
    EXPECT_TRUE(b.Held());
    EXPECT_FALSE(c.Held());
    EXPECT_FALSE(brisend::rate::Increment());
  }
  // Succeeds only because leaving the scope returned the slots of a and b.
  EXPECT_TRUE(brisend::rate::Increment());
  brisend::rate::Decrement();
}
