#include "internal/pkg/circuitbreaker/circuitbreaker.h"

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <thread>

namespace cb = brisend::circuitbreaker;

namespace {

struct Event {
  cb::State prev;
  cb::State next;
  std::string resource;
  cb::Strategy strategy;
  double snapshot;
};

class Recorder : public cb::StateChangeListener {
 public:
  void OnTransformToClosed(cb::State prev, const cb::Rule& r) override {
    Add({prev, cb::State::Closed, r.Resource, r.Strategy, 0});
  }
  void OnTransformToHalfOpen(cb::State prev, const cb::Rule& r) override {
    Add({prev, cb::State::HalfOpen, r.Resource, r.Strategy, 0});
  }
  void OnTransformToOpen(cb::State prev, const cb::Rule& r, double snap) override {
    Add({prev, cb::State::Open, r.Resource, r.Strategy, snap});
  }
  std::vector<Event> Events() {
    std::lock_guard<std::mutex> g(mu_);
    return events_;
  }

 private:
  void Add(Event e) {
    std::lock_guard<std::mutex> g(mu_);
    events_.push_back(std::move(e));
  }
  std::mutex mu_;
  std::vector<Event> events_;
};

std::vector<cb::Rule> RulesFor(std::initializer_list<const char*> names, uint64_t minReq = 4,
                               double slow = 0.5, double err = 0.2) {
  std::vector<cb::Rule> out;
  for (const char* n : names) {
    out.push_back({"s", n, cb::Strategy::SlowRequestRatio, 1000, minReq, 10000, 100, slow});
    out.push_back({"e", n, cb::Strategy::ErrorRatio, 1000, minReq, 10000, 0, err});
  }
  return out;
}

struct Fixture {
  std::atomic<int64_t> now{1'000'000};
  cb::Breakers b{[this] { return now.load(); }};
  std::shared_ptr<Recorder> rec = std::make_shared<Recorder>();
  Fixture() { b.AddListener(rec); }

  // One exchange taking `ms`, failed or not; returns false when refused.
  bool Call(const char* res, int64_t ms, bool fail = false) {
    cb::Entry e = b.Enter(res);
    if (e.Blocked()) return false;
    now += ms;
    if (fail) e.RecordError();
    e.Exit();
    return true;
  }
};

TEST(CircuitBreaker, SlowCallsOpenOnlyTheirResource) {
  Fixture f;
  ASSERT_FALSE(f.b.LoadRules(RulesFor({"corecb", "qq", "vivo"})));
  EXPECT_EQ(f.b.Rules().size(), 6u);
  for (int i = 0; i < 4; ++i) ASSERT_TRUE(f.Call("qq", 150));
  EXPECT_EQ(f.b.StateOf("qq", cb::Strategy::SlowRequestRatio), cb::State::Open);
  EXPECT_FALSE(f.Call("qq", 1));
  EXPECT_TRUE(f.Call("vivo", 1));
  EXPECT_TRUE(f.Call("corecb", 1));
  EXPECT_TRUE(f.Call("no-rules", 1));
  auto ev = f.rec->Events();
  ASSERT_EQ(ev.size(), 1u);
  EXPECT_EQ(ev[0].resource, "qq");
  EXPECT_EQ(ev[0].prev, cb::State::Closed);
  EXPECT_EQ(ev[0].next, cb::State::Open);
  EXPECT_EQ(ev[0].strategy, cb::Strategy::SlowRequestRatio);
  EXPECT_DOUBLE_EQ(ev[0].snapshot, 1.0);
}

TEST(CircuitBreaker, BelowMinimumOrThresholdStaysClosed) {
  struct Case {
    int slow, fast;
    bool open;
  } cases[] = {{3, 0, false}, {2, 2, true}, {1, 3, false}, {4, 4, true}, {0, 8, false}};
  for (const Case& c : cases) {
    Fixture f;
    ASSERT_FALSE(f.b.LoadRules(RulesFor({"r"})));
    for (int i = 0; i < c.fast; ++i) f.Call("r", 10);
    for (int i = 0; i < c.slow; ++i) f.Call("r", 101);
    EXPECT_EQ(f.b.StateOf("r", cb::Strategy::SlowRequestRatio) == cb::State::Open, c.open)
        << "slow " << c.slow << " fast " << c.fast;
  }
}

TEST(CircuitBreaker, ErrorRatioUsesItsOwnThreshold) {
  struct Case {
    int failed, ok;
    bool open;
  } cases[] = {{1, 4, true}, {1, 5, false}, {0, 5, false}, {3, 2, true}, {3, 1, false}};
  for (const Case& c : cases) {
    Fixture f;
    ASSERT_FALSE(f.b.LoadRules(RulesFor({"r"}, 5, 0.5, 0.2)));
    for (int i = 0; i < c.ok; ++i) f.Call("r", 1);
    for (int i = 0; i < c.failed; ++i) f.Call("r", 1, true);
    EXPECT_EQ(f.b.StateOf("r", cb::Strategy::ErrorRatio) == cb::State::Open, c.open)
        << "failed " << c.failed << " ok " << c.ok;
    EXPECT_EQ(f.b.StateOf("r", cb::Strategy::SlowRequestRatio), cb::State::Closed);
  }
}

TEST(CircuitBreaker, RetryWindowTrialCallClosesOrReopens) {
  Fixture f;
  ASSERT_FALSE(f.b.LoadRules(RulesFor({"qq"})));
  for (int i = 0; i < 4; ++i) f.Call("qq", 1, true);
  ASSERT_EQ(f.b.StateOf("qq", cb::Strategy::ErrorRatio), cb::State::Open);
  f.now += 999;
  EXPECT_FALSE(f.Call("qq", 0));  // still inside the retry window
  f.now += 1;

  // The first entry after the window is the trial; others are refused while it runs.
  cb::Entry trial = f.b.Enter("qq");
  ASSERT_FALSE(trial.Blocked());
  EXPECT_EQ(f.b.StateOf("qq", cb::Strategy::ErrorRatio), cb::State::HalfOpen);
  EXPECT_FALSE(f.Call("qq", 0));
  trial.RecordError();
  trial.Exit();
  EXPECT_EQ(f.b.StateOf("qq", cb::Strategy::ErrorRatio), cb::State::Open);

  f.now += 1000;
  EXPECT_TRUE(f.Call("qq", 1));  // successful trial
  EXPECT_EQ(f.b.StateOf("qq", cb::Strategy::ErrorRatio), cb::State::Closed);
  EXPECT_TRUE(f.Call("qq", 1));

  std::vector<std::pair<cb::State, cb::State>> want = {{cb::State::Closed, cb::State::Open},
                                                       {cb::State::Open, cb::State::HalfOpen},
                                                       {cb::State::HalfOpen, cb::State::Open},
                                                       {cb::State::Open, cb::State::HalfOpen},
                                                       {cb::State::HalfOpen, cb::State::Closed}};
  auto ev = f.rec->Events();
  ASSERT_EQ(ev.size(), want.size());
  for (size_t i = 0; i < want.size(); ++i) {
    EXPECT_EQ(ev[i].prev, want[i].first) << i;
    EXPECT_EQ(ev[i].next, want[i].second) << i;
  }
}

TEST(CircuitBreaker, TrialRefusedByTheOtherRuleIsUndone) {
  Fixture f;
  ASSERT_FALSE(f.b.LoadRules(RulesFor({"r"})));
  for (int i = 0; i < 4; ++i) f.Call("r", 150, true);  // trips both rules
  ASSERT_EQ(f.b.StateOf("r", cb::Strategy::SlowRequestRatio), cb::State::Open);
  ASSERT_EQ(f.b.StateOf("r", cb::Strategy::ErrorRatio), cb::State::Open);
  // Both retry windows pass; the trial passes both rules and closes both when it succeeds.
  f.now += 1000;
  EXPECT_TRUE(f.Call("r", 1));
  EXPECT_EQ(f.b.StateOf("r", cb::Strategy::SlowRequestRatio), cb::State::Closed);
  EXPECT_EQ(f.b.StateOf("r", cb::Strategy::ErrorRatio), cb::State::Closed);
}

TEST(CircuitBreaker, OldWindowDoesNotCount) {
  Fixture f;
  ASSERT_FALSE(f.b.LoadRules(RulesFor({"r"})));
  for (int i = 0; i < 3; ++i) f.Call("r", 1, true);
  f.now += 10000;  // next statistics window
  f.Call("r", 1, true);
  EXPECT_EQ(f.b.StateOf("r", cb::Strategy::ErrorRatio), cb::State::Closed);
}

TEST(CircuitBreaker, InvalidRulesAreLeftOut) {
  Fixture f;
  auto rules = RulesFor({"ok"});
  rules.push_back({"x", "bad", cb::Strategy::ErrorRatio, 1000, 1, 0, 0, 0.5});
  rules.push_back({"y", "bad2", cb::Strategy::ErrorRatio, 1000, 1, 100, 0, 1.5});
  utils::Error err = f.b.LoadRules(rules);
  ASSERT_TRUE(err);
  EXPECT_NE(err.Text().find("bad"), std::string::npos);
  EXPECT_EQ(f.b.Rules().size(), 2u);
  EXPECT_TRUE(f.Call("bad", 1, true));
}

TEST(CircuitBreaker, ConcurrentEntriesStayConsistent) {
  Fixture f;
  ASSERT_FALSE(f.b.LoadRules(RulesFor({"corecb"}, 1000, 0.5, 0.5)));
  std::atomic<int> passed{0};
  std::vector<std::thread> ts;
  for (int t = 0; t < 8; ++t) {
    ts.emplace_back([&] {
      for (int i = 0; i < 5000; ++i) {
        cb::Entry e = f.b.Enter("corecb");
        if (e.Blocked()) continue;
        if (i % 10 == 0) e.RecordError();  // a tenth of the calls, threshold one half
        passed.fetch_add(1);
      }
    });
  }
  for (auto& t : ts) t.join();
  EXPECT_EQ(passed.load(), 8 * 5000);
  EXPECT_EQ(f.b.StateOf("corecb", cb::Strategy::ErrorRatio), cb::State::Closed);
}

TEST(CircuitBreaker, Names) {
  EXPECT_EQ(cb::StateName(cb::State::HalfOpen), "HalfOpen");
  EXPECT_EQ(cb::StateName(static_cast<cb::State>(7)), "Undefined");
  EXPECT_EQ(cb::StrategyName(cb::Strategy::ErrorRatio), "ErrorRatio");
}

}  // namespace
