// Client options and how they are set: defaults first, then each option in order.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "libs/orvex/context.h"
#include "libs/orvex/registry.h"
#include "libs/utils/error.h"

namespace orvex {

inline constexpr int64_t DefaultHeartbeatInterval = 60;  // seconds
inline constexpr int DefaultMaxConcurrentRequests = 1024;
inline constexpr int64_t DefaultWriteTimeoutMs = 30000;
inline constexpr const char* kErrWriteTimeout = "write timeout";

// Picks one instance per call. Any thread.
class Balancer {
 public:
  virtual ~Balancer() = default;
  virtual utils::Result<ServiceInfo> Next(const Context& ctx, const std::vector<ServiceInfo>& list,
                                          const std::string& serviceMethod) = 0;
};
// The shared stateless balancer: position = microsecond clock modulo the list size.
std::shared_ptr<Balancer> DefaultBalancer();

class Options {
 public:
  const std::string& GetProtocolName() const { return protocolName; }
  const std::string& GetCodecName() const { return codecName; }
  const std::string& GetTransporterName() const { return transporterName; }
  const std::shared_ptr<Registry>& GetRegistry() const { return registry; }
  const std::shared_ptr<Balancer>& GetBalancer() const { return balancer; }
  int64_t GetHeartbeatInterval() const { return heartbeatInterval; }
  int GetMaxConcurrentRequests() const { return maxConcurrentRequests; }
  bool GetEnableMessagePool() const { return enableMessagePool; }

  std::string protocolName;
  std::string codecName;
  std::string transporterName;
  std::shared_ptr<Registry> registry;
  std::shared_ptr<Balancer> balancer;
  int64_t heartbeatInterval = DefaultHeartbeatInterval;
  int maxConcurrentRequests = DefaultMaxConcurrentRequests;
  // A frame write that takes longer ends the connection (a peer that stops reading must
  // not hold the send task, and its callers, for ever).
  std::chrono::milliseconds writeTimeout{DefaultWriteTimeoutMs};
  bool enableMessagePool = false;
};

class Option {
 public:
  explicit Option(std::function<void(Options&)> f) : f_(std::move(f)) {}
  void apply(Options& o) const { f_(o); }

 private:
  std::function<void(Options&)> f_;
};

Options newDefaultOptions();
Options NewOptions(const std::vector<Option>& opts);

Option WithRegistry(std::shared_ptr<Registry> r);
Option WithBalancer(std::shared_ptr<Balancer> b);
Option WithHeartbeatInterval(int64_t seconds);
Option WithMaxConcurrentRequests(int n);
Option WithMessagePool(bool on);
Option WithWriteTimeout(std::chrono::milliseconds d);

}  // namespace orvex
