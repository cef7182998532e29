// The process's start and stop: every subsystem brought up in one fixed order, and the stop
// of the client servers.
//
// Thread rules: Start and Stop run on the entry thread (never an I/O thread): several steps
// block it while the I/O threads of `ex` serve the links and stores they open.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <cstdint>
#include <functional>

#include "libs/utils/error.h"

namespace brisend::app {

// What the process does when a link upward is lost (the links call it after their pause).
// Default: flush the log, then std::_Exit(code).
using ExitFunc = std::function<void(int code)>;

struct Options {
  ExitFunc onLinkLost;
};

// The start-up sequence, each step after the previous one returned:
//    1 configuration (configs::Init)          7 metrics and their listener
//    2 environment (stores, caches, RPC)      8 word dictionary (first download)
//    3 hall directory                         9 operator console, when open_cmdline is set
//    4 center and parent links               10 limiters (300 slots)
//    5 hall fetch for the assigned server ID 11 client front end (TCP, then HTTP/WebSocket)
//    6 object-store client                   12 diagnostics listener on 0.0.0.0:6060
// Returns the first failing step's error unchanged; nothing started before it is undone.
utils::Error Start(boost::asio::any_io_executor ex, Options opts = {});

// Stops the client servers (waiting for HTTP requests in progress) and flushes the log.
// Never fails; later calls do nothing more.
void Stop();

// The diagnostics listener's address.
inline constexpr const char* kDiagnosticsAddress = "0.0.0.0:6060";
// Slots of the default limiter (a fixed number: max_concurrent_request plays no part).
inline constexpr int64_t kDefaultLimiterSlots = 300;

}  // namespace brisend::app
