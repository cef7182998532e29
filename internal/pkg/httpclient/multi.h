// The event-loop driver of outbound HTTP: libcurl multi handles kept by a service of each
// execution context (one for the shared client's connections, a few shards for the fast
// client's). libcurl's sockets are watched by the context's reactor (CURLMOPT_SOCKETFUNCTION
// on Asio descriptors) and its time-outs by a steady timer per multi handle
// (CURLMOPT_TIMERFUNCTION); curl_multi_socket_action runs on readiness. Each multi handle is
// used on a strand of its own, so the context may be run by one thread or several.
//
// A call is a suspended coroutine. Its completion resumes it on its own executor; cancelling
// its wait removes the transfer from the multi handle at once (the connection is closed);
// destroying the context drops every transfer without resuming its caller.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/io_context.hpp>
#include <cstddef>
#include <memory>

#include "internal/pkg/httpclient/easy.h"

namespace brisend::httpclient::detail {

// Runs the prepared transfer on the event loop of the caller's execution context. Any thread.
boost::asio::awaitable<::utils::Result<Response>> RunOnLoop(std::unique_ptr<Easy> easy);

// What the context's driver holds now: transfers in flight and sockets it watches or owns
// (kept idle connections included). For tests: call while the context is not running.
struct LoopCounts {
  size_t transfers = 0;
  size_t sockets = 0;
};
LoopCounts Counts(boost::asio::io_context& io);

}  // namespace brisend::httpclient::detail
