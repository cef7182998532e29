#include "internal/pkg/thirdparty/thirdparty.h"

#include <atomic>
#include <chrono>
#include <map>

#include "configs/configs.h"
#include "internal/pkg/log/log.h"
#include "internal/pkg/prometheus/prometheus.h"

namespace brisend::thirdparty {

namespace {

std::map<std::string, std::unique_ptr<ThirdPartyWrapper>, std::less<>>& table() {
  static std::map<std::string, std::unique_ptr<ThirdPartyWrapper>, std::less<>> t;
  return t;
}
std::atomic<bool> frozen{false};

}  // namespace

ThirdPartyWrapper::ThirdPartyWrapper(std::shared_ptr<Thirdpartyer> tp, std::string userFrom)
    : tp_(std::move(tp)), userFrom_(std::move(userFrom)), prometheusMethod_("tp_verify_" + userFrom_) {}

utils::Error ThirdPartyWrapper::Config(std::string_view section) { return tp_->Config(section); }

boost::asio::awaitable<VerifyOutcome> ThirdPartyWrapper::Verify(Params& params) {
  auto start = std::chrono::steady_clock::now();
  VerifyOutcome out = co_await tp_->Verify(params);
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start)
                .count();
  prometheus::ObserveRequestDurationHistogramWithError(prometheusMethod_, out.second, ms);
  co_return out;
}

void Set(std::string_view userfrom, std::shared_ptr<Thirdpartyer> tp) {
  if (frozen.load()) {
    log::Error("thirdparty set after start", {{"key", std::string(userfrom)}});
    return;
  }
  auto w = std::make_unique<ThirdPartyWrapper>(tp, std::string(userfrom));
  table()[std::string(userfrom)] = std::move(w);
  std::shared_ptr<Thirdpartyer> bound = std::move(tp);
  configs::AddConfigCallback(userfrom, [bound](std::string_view section) { return bound->Config(section); });
}

ThirdPartyWrapper* Get(std::string_view userfrom) {
  auto it = table().find(userfrom);
  return it == table().end() ? nullptr : it->second.get();
}

std::vector<std::string> Keys() {
  std::vector<std::string> keys;
  keys.reserve(table().size());
  for (const auto& [k, _] : table()) keys.push_back(k);
  return keys;
}

void Freeze() { frozen.store(true); }

void ResetForTest() {
  frozen.store(false);
  table().clear();
}

}  // namespace brisend::thirdparty
