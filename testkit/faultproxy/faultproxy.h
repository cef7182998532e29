// A fault-injecting TCP proxy for tests: listens on 127.0.0.1 and relays each connection to
// one upstream address, or misbehaves in one of the ways a broken peer or network does.
//
//   testkit::FaultProxy p({.upstream = redis.Addr()});   // relays unchanged
//   ... point the server under test at p.Address() ...
//   p.SetFault(testkit::Fault::kNoAnswer);               // from now on nothing comes back
//   p.CloseAll();                                        // every relayed link breaks
//
// The fault can be changed at any time; it applies to connections already relayed as well as
// to new ones, as each fault's comment says. The proxy runs threads of its own (one accept
// thread, two per relayed connection) and stops with the object. All methods may be called
// from any thread.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace testkit {

enum class Fault {
  // Relays both ways unchanged.
  kPass,
  // Never accepts: the listen queue is kept full, so new connects hang until the dialler's
  // own time-out. Connections relayed already go on as before.
  kNoAccept,
  // Accepts but never reads (and never dials upstream). On relayed connections both ways
  // stall: nothing more is read from either side.
  kNoRead,
  // Accepts and reads, never answers: every byte read from either side is dropped.
  kNoAnswer,
  // Accepts and closes at once. Connections relayed already go on as before.
  kCloseOnConnect,
  // Relays until the next piece of data arrives from either side, then closes both sides
  // without forwarding it.
  kCloseOnData,
  // Relays, holding each piece back for `delay` first (both ways, order kept).
  kDelay,
  // Relays in 1-byte writes, `tricklePause` apart (both ways).
  kTrickle,
};

// "pass", "noaccept", "noread", "noanswer", "closeonconnect", "closeondata", "delay",
// "trickle"; nullopt for anything else.
std::optional<Fault> ParseFault(std::string_view name);
std::string_view FaultName(Fault f);

class FaultProxy {
 public:
  struct Options {
    std::string upstream;  // "host:port" (IPv4 or a name)
    Fault fault = Fault::kPass;
    std::chrono::milliseconds delay{200};
    std::chrono::milliseconds tricklePause{1};
    std::chrono::milliseconds dialTimeout{3000};
    // Where to listen: "127.0.0.1:0" picks a free port.
    std::string listen = "127.0.0.1:0";
  };

  // Opens the listener; throws std::runtime_error when it cannot.
  explicit FaultProxy(Options opt);
  ~FaultProxy();  // closes every connection and joins every thread
  FaultProxy(const FaultProxy&) = delete;
  FaultProxy& operator=(const FaultProxy&) = delete;

  uint16_t Port() const;
  std::string Address() const;  // "127.0.0.1:port"

  void SetFault(Fault f);
  Fault GetFault() const;
  void SetDelay(std::chrono::milliseconds d);
  // Closes every connection open now (both sides); the listener stays.
  void CloseAll();

  // Connections accepted so far, and those still open.
  size_t Accepted() const;
  size_t Open() const;
  // Bytes read from the clients and from the upstream so far.
  uint64_t BytesFromClients() const;
  uint64_t BytesFromUpstream() const;
  // Waits until at least n connections were accepted; false after the limit.
  bool WaitAccepted(size_t n, std::chrono::milliseconds limit = std::chrono::seconds(10)) const;

  struct Impl;

 private:
  std::shared_ptr<Impl> impl_;
};

}  // namespace testkit
