// The channel registry: the contract every channel verifier implements, and the table from
// channel key to verifier that the channel-login pipeline looks verifiers up in.
//
// The table is filled during process registration (before configs::Init and before any
// listener opens) and only read afterwards, without a lock. One verifier instance serves every
// concurrent login of its key, so Verify may run in many requests at once.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "internal/pkg/thirdparty/params.h"
#include "internal/pkg/thirdparty/result.h"
#include "libs/utils/error.h"

namespace brisend::thirdparty {

// A verification's outcome: a Result on success (and no error); on refusal an error and either
// no Result or one whose only meaningful field is Msg (the reply text for the client).
using VerifyOutcome = std::pair<std::optional<Result>, utils::Error>;

class Thirdpartyer {
 public:
  virtual ~Thirdpartyer() = default;
  // Takes the channel's section of "thirdparty.yaml" as YAML text; an error rejects it.
  virtual utils::Error Config(std::string_view section) = 0;
  // Checks one login. Runs inside the request's coroutine; never blocks the thread.
  virtual boost::asio::awaitable<VerifyOutcome> Verify(Params& params) = 0;
};

// What the table holds for each key: the verifier, its channel key and its metric name. Its
// Verify times the wrapped call into the request-duration histogram.
class ThirdPartyWrapper final : public Thirdpartyer {
 public:
  ThirdPartyWrapper(std::shared_ptr<Thirdpartyer> tp, std::string userFrom);
  utils::Error Config(std::string_view section) override;
  boost::asio::awaitable<VerifyOutcome> Verify(Params& params) override;

  const std::string& UserFrom() const { return userFrom_; }
  const std::string& PrometheusMethod() const { return prometheusMethod_; }
  Thirdpartyer& Wrapped() const { return *tp_; }

 private:
  std::shared_ptr<Thirdpartyer> tp_;
  std::string userFrom_;
  std::string prometheusMethod_;  // "tp_verify_" + key
};

// Enters tp under the channel key (replacing an earlier entry) and its Config as the key's
// section parser in configs. Registration time only.
void Set(std::string_view userfrom, std::shared_ptr<Thirdpartyer> tp);
// The entry of a key, compared exactly; null when the key was never registered.
ThirdPartyWrapper* Get(std::string_view userfrom);
// The registered keys, sorted.
std::vector<std::string> Keys();
// Refuses later Set calls (logged and ignored); called once the registrations are done.
void Freeze();
// Tests only: empties the table and lifts the freeze.
void ResetForTest();

}  // namespace brisend::thirdparty
