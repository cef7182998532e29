// Requests and one verification run to its end (verifier unit tests).
#pragma once

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "internal/pkg/thirdparty/thirdparty.h"
#include "internal/server/node_context.h"
#include "testkit/channelserver/await.h"

namespace testkit {

// A request with the query parameters, the session's application and channel, and the
// login URI's segments.
inline brisend::thirdparty::Params MakeParams(const std::map<std::string, std::string>& q, uint32_t appID = 1,
                                              uint32_t channelID = 2,
                                              std::vector<std::string> uri = {"login"}) {
  brisend::thirdparty::Params p;
  p.NodeContext = std::make_shared<brisend::server::NodeContext>();
  p.NodeContext->AppID = appID;
  p.NodeContext->ChannelID = channelID;
  p.URIParams = std::move(uri);
  for (const auto& [k, v] : q) p.Set(k, v);
  return p;
}

inline brisend::thirdparty::VerifyOutcome RunVerify(brisend::thirdparty::Thirdpartyer& v,
                                                    brisend::thirdparty::Params& p) {
  return Await(v.Verify(p));
}

}  // namespace testkit
