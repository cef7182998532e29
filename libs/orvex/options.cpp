// Client options.
#include "libs/orvex/options.h"

#include <chrono>

#include "libs/orvex/tables.h"

namespace orvex {
namespace {

// Builds client options from the defaults and then the caller's changes, and supplies the balancer
// used by default. The default names come from the registration tables, so these must be filled
// before NewOptions() runs.
constexpr const char* kErrServiceListEmpty = "service list is empty";

class defaultBalancer : public Balancer {
 public:
  utils::Result<ServiceInfo> Next(const Context&, const std::vector<ServiceInfo>& list,
                                  const std::string&) override {
    if (list.empty()) return utils::Error(kErrServiceListEmpty);
    if (list.size() == 1) return list[0];
    auto us = std::chrono::duration_cast<std::chrono::microseconds>(
                  std::chrono::system_clock::now().time_since_epoch())
                  .count();
    // For example, a clock value of 1000001 with three entries gives 1000001 % 3 = 2, the last
    // entry. The empty list was turned away above, so the divisor is not zero.
    return list[static_cast<uint64_t>(us) % list.size()];
  }
};

}  // namespace

std::shared_ptr<Balancer> DefaultBalancer() {
  static auto b = std::make_shared<defaultBalancer>();
  return b;
}

Options newDefaultOptions() {
  Options o;
  o.protocolName = FirstProtocolName();
  o.codecName = FirstCodecName();
  o.transporterName = FirstTransporterName();
  // Each Options gets a registry of its own, while the balancer is shared.
  o.registry = std::make_shared<DefaultRegistry>();
  o.balancer = DefaultBalancer();
  return o;
}

Options NewOptions(const std::vector<Option>& opts) {
  Options o = newDefaultOptions();
  // Applied in order, so of two options for the same field the later one wins.
  for (const auto& op : opts) op.apply(o);
  return o;
}

Option WithRegistry(std::shared_ptr<Registry> r) {
  return Option([r](Options& o) { o.registry = r; });
}
Option WithBalancer(std::shared_ptr<Balancer> b) {
  return Option([b](Options& o) { o.balancer = b; });
}
Option WithHeartbeatInterval(int64_t s) {
  return Option([s](Options& o) { o.heartbeatInterval = s; });
}
Option WithMaxConcurrentRequests(int n) {
  return Option([n](Options& o) { o.maxConcurrentRequests = n; });
}
Option WithWriteTimeout(std::chrono::milliseconds d) {
  return Option([d](Options& o) { o.writeTimeout = d; });
}
Option WithMessagePool(bool on) {
  return Option([on](Options& o) { o.enableMessagePool = on; });
}

}  // namespace orvex
