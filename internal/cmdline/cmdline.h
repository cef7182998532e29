// The operator console: a Unix stream socket ("brisend.sock" in the working directory,
// accessible to its owner only). Each read is one command text and gets one text reply:
//   lua <command>          hall commands in the routed-command grammar
//   set log_level <level>  switch the log level
//   info, reload           acknowledge only
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <functional>
#include <string>
#include <string_view>
#include <utility>

#include "internal/hall/hall.h"
#include "libs/utils/error.h"

namespace brisend::cmdline {

inline constexpr const char* kSocketName = "brisend.sock";

class Console {
 public:
  // `print` takes the lines "exec info" and "exec reload" (default: standard output).
  explicit Console(hall::Directory& dir = hall::Default(),
                   std::function<void(std::string_view)> print = {});

  // Runs one command: the reply text and an error. A fault inside a command is logged and
  // gives an empty reply without error.
  std::pair<std::string, utils::Error> exec(std::string_view text);
  // The bytes written back for one command text; empty: nothing is written.
  std::string Answer(std::string_view text);

  // Removes a stale socket file, listens on `path` (mode 0600) and serves connections, one
  // task each, until the executor stops. Returns only when the socket cannot be set up.
  boost::asio::awaitable<void> Serve(std::string path);

 private:
  std::pair<std::string, utils::Error> run(std::string_view text);
  hall::Directory& dir_;
  std::function<void(std::string_view)> print_;
};

// Serves the console on kSocketName in a task of its own on `ex`; returns at once.
void Start(boost::asio::any_io_executor ex);

}  // namespace brisend::cmdline
