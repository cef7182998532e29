// One channel verification in a test: a session record with the application and channel
// IDs and the login's query parameters, and the verification run to its end (testkit::Await).
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "internal/pkg/thirdparty/thirdparty.h"
#include "testkit/channelserver/await.h"

namespace testkit {

using ParamList = std::vector<std::pair<std::string, std::string>>;

inline brisend::thirdparty::Params LoginParams(uint32_t appID, uint32_t channelID,
                                               const ParamList& kv) {
  brisend::thirdparty::Params p;
  p.NodeContext = std::make_shared<brisend::server::NodeContext>();
  p.NodeContext->AppID = appID;
  p.NodeContext->ChannelID = channelID;
  for (const auto& [k, v] : kv) p.Set(k, v);
  return p;
}

inline brisend::thirdparty::VerifyOutcome RunVerify(brisend::thirdparty::Thirdpartyer& v,
                                                    brisend::thirdparty::Params& p) {
  return Await(v.Verify(p));
}

}  // namespace testkit
