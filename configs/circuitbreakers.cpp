// Breaker rules for "corecb" and every registered channel, and the state-change log lines.
#include <chrono>

#include "configs/configs.h"
#include "internal/pkg/circuitbreaker/circuitbreaker.h"
#include "internal/pkg/log/log.h"
#include "libs/utils/uuid.h"

namespace brisend::configs {

namespace {

namespace cb = circuitbreaker;

std::string RandomUUID() {
  return utils::GenerateUUID().Str();
}

int64_t UnixMillis() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// Logs every state change of every breaker.
class stateChangeListener : public cb::StateChangeListener {
 public:
  void OnTransformToClosed(cb::State prev, const cb::Rule& rule) override {
    log::SInfof("[%v] rule.steategy: %+v, From %s to Closed, time: %d\n", rule.Resource,
                cb::StrategyName(rule.Strategy), cb::StateName(prev), UnixMillis());
  }
  void OnTransformToHalfOpen(cb::State prev, const cb::Rule& rule) override {
    log::SInfof("[%v] rule.steategy: %+v, From %s to Half-Open, time: %d\n", rule.Resource,
                cb::StrategyName(rule.Strategy), cb::StateName(prev), UnixMillis());
  }
  void OnTransformToOpen(cb::State prev, const cb::Rule& rule, double snapshot) override {
    log::SErrorf("[%v] rule.steategy: %+v, From %s to Open, snapshot: %.2f, time: %d\n",
                 rule.Resource, cb::StrategyName(rule.Strategy), cb::StateName(prev), snapshot,
                 UnixMillis());
  }
};

void AddRules(std::vector<cb::Rule>& out, const std::string& resource,
              const EntityCircuitBreaker& c) {
  cb::Rule slow;
  slow.Id = RandomUUID();
  slow.Resource = resource;
  slow.Strategy = cb::Strategy::SlowRequestRatio;
  slow.RetryTimeoutMs = c.RetryTimeout;
  slow.MinRequestAmount = c.MinRequestAccount;
  slow.StatIntervalMs = c.StatInterval;
  slow.MaxAllowedRtMs = c.MaxAllowRt;
  slow.Threshold = c.MaxSlowRequestRatio;
  out.push_back(std::move(slow));

  cb::Rule err;
  err.Id = RandomUUID();
  err.Resource = resource;
  err.Strategy = cb::Strategy::ErrorRatio;
  err.RetryTimeoutMs = c.RetryTimeout;
  err.MinRequestAmount = c.MinRequestAccount;
  err.StatIntervalMs = c.StatInterval;
  err.Threshold = c.MaxErrorRatio;
  out.push_back(std::move(err));
}

}  // namespace

utils::Error InitCircuitbreakers() {
  cb::Breakers& b = cb::Breakers::Default();
  static bool listening = false;  // start-up task only
  if (!listening) {
    b.AddListener(std::make_shared<stateChangeListener>());
    listening = true;
  }
  const EntityCircuitBreaker c = GetEnvOpt().CircuitBreakerOpt.value_or(EntityCircuitBreaker{});
  std::vector<cb::Rule> rules;
  for (const std::string& key : ConfigCallbackKeys()) AddRules(rules, key, c);
  AddRules(rules, std::string(kCoreBreakerResource), c);
  if (utils::Error e = b.LoadRules(rules))
    log::SErrorf("load circuitbreaker rule error: %s", e.Text());
  return {};
}

}  // namespace brisend::configs
