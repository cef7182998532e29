// Requests of the signed-parameter channels' tests as lists that a case can edit in place,
// turned into the request of run_verify.h (whose RunVerify runs one verification).
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "testkit/channelserver/run_verify.h"

namespace testkit {

using ParamList = std::vector<std::pair<std::string, std::string>>;

// A request with the session's application and channel and the query parameters (a later
// pair of a name replaces an earlier one).
inline brisend::thirdparty::Params LoginParams(uint32_t appID, uint32_t channelID,
                                               const ParamList& kv) {
  std::map<std::string, std::string> q;
  for (const auto& [k, v] : kv) q[k] = v;
  return MakeParams(q, appID, channelID);
}

}  // namespace testkit
