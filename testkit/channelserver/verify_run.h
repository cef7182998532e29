// Running one channel verification in a test: a session record with the application and
// channel IDs, the login's query parameters, and the verification run to its end on a
// context of its own.
#pragma once

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <chrono>
#include <cstdint>
#include <future>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "internal/pkg/thirdparty/thirdparty.h"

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
  boost::asio::io_context io;
  // The guard keeps run_one waiting while a call is out on the blocking pool.
  auto guard = boost::asio::make_work_guard(io);
  auto fut = boost::asio::co_spawn(io, v.Verify(p), boost::asio::use_future);
  while (fut.wait_for(std::chrono::seconds(0)) != std::future_status::ready) io.run_one();
  guard.reset();
  io.run();
  return fut.get();
}

}  // namespace testkit
