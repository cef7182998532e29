// Reliability fixture: brisend and the local platform with a fault proxy on every link the
// server dials (center, parent, Redis, the dictionary and the IP-group service), plus small
// helpers to log in, read the process's CPU time, memory and open descriptors.
//
//   rel::Faulted f;                              // platform + proxies, nothing started
//   f.parent->SetFault(testkit::Fault::kNoRead); // any proxy, any time
//   ASSERT_TRUE(f.Start());                      // brisend through the proxies
//   auto r = rel::GuestLogin(*client, {1});      // handshake done by the caller
#pragma once

#include <sys/types.h>

#include <array>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "testkit/client/client.h"
#include "testkit/faultproxy/faultproxy.h"
#include "tests/e2e/harness.h"

namespace rel {

using namespace std::chrono_literals;

struct Faulted {
  explicit Faulted(testkit::BrisendConfig cfg = {});
  ~Faulted();

  // Writes brisend.yaml pointing at the proxies and starts brisend (see e2e::Instance).
  bool Start(bool waitReady = true);

  std::unique_ptr<e2e::Instance> run;
  std::unique_ptr<testkit::FaultProxy> center, parent, redis, dict, ipgroup;
};

// Handshake 19 on a fresh connection; false when it was not answered with result 0.
bool Handshake(testkit::PactClient& c, std::chrono::milliseconds limit = 10s);
// One guest login (message 9) on a handshaken connection: the reply 3 or 4, or the error.
utils::Result<testkit::GuestLoginReply> GuestLogin(testkit::PactClient& c,
                                                   const std::array<uint8_t, 16>& device,
                                                   std::chrono::milliseconds limit = 15s);

// CPU time (user + system) the process used so far.
std::chrono::milliseconds CPUTime(pid_t pid);
// Resident memory in KiB.
long RSSKiB(pid_t pid);
// Open descriptors.
int OpenFDs(pid_t pid);
// True when the process's output shows no sanitizer report, fault or stuck task.
std::string Faults(const e2e::Process& p);

}  // namespace rel
