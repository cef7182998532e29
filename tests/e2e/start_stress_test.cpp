// Start-up under load: many starts of the built brisend, several at once, each stopped on
// SIGTERM right after "start login success". None may abort (a fault thrown out of an I/O
// thread or the start-up thread ends the process with SIGABRT); each ends with status 0.
#include <gtest/gtest.h>
#include <signal.h>

#include <atomic>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "tests/e2e/harness.h"

namespace {

using namespace std::chrono_literals;

#if defined(__SANITIZE_ADDRESS__)
constexpr int kRounds = 5;  // each start costs several times more under the sanitizers
#else
constexpr int kRounds = 20;
#endif
constexpr int kParallel = 8;

TEST(E2EStartStress, ManyStartsSeveralAtOnceNeverAbort) {
  std::mutex mu;
  std::vector<std::string> failures;
  std::atomic<int> stopped{0};
  auto fail = [&](const e2e::Instance& run, const std::string& what) {
    std::lock_guard lk(mu);
    failures.push_back(what + "\nstdout:\n" + run.proc->Output() + "\nstderr:\n" +
                       run.proc->Error());
  };
  std::vector<std::thread> runners;
  for (int t = 0; t < kParallel; ++t) {
    runners.emplace_back([&] {
      for (int i = 0; i < kRounds; ++i) {
        e2e::Instance run;
        if (!run.Start()) {
          if (run.proc) {
            fail(run, "no \"start login success\"");
          } else {
            std::lock_guard lk(mu);
            failures.push_back("the process did not start");
          }
          continue;
        }
        run.proc->Signal(SIGTERM);
        auto status = run.proc->WaitExit(15s);
        if (status != 0) {
          fail(run, "exit status " + (status ? std::to_string(*status) : std::string("none")));
          continue;
        }
        if (run.proc->Error().find("terminate called") != std::string::npos) {
          fail(run, "terminate called");
          continue;
        }
        // A fault escaping a handler is caught and logged by its I/O thread; none may occur.
        if (run.proc->Output().find("io thread caught fault") != std::string::npos) {
          fail(run, "a fault escaped a handler");
          continue;
        }
        ++stopped;
      }
    });
  }
  for (auto& r : runners) r.join();
  EXPECT_EQ(stopped.load(), kParallel * kRounds);
  for (const auto& f : failures) ADD_FAILURE() << f;
}

}  // namespace
