// The metrics page: "/metrics" in the Prometheus text format on a listener of its own
// (port 36524 on every interface in service). Any other path answers 404.
//
// Thread rules: Start and Stop may be called from any thread; connections run as coroutines
// on the given executor. The Metrics object must outlive the server.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <cstdint>
#include <memory>
#include <string>

#include "internal/pkg/prometheus/prometheus.h"
#include "libs/utils/error.h"

namespace brisend::prometheus {

class MetricsServer {
 public:
  struct Options {
    std::string address = "0.0.0.0";
    uint16_t port = kMetricsPort;  // 0: any free port (tests)
    int maxConnections = 64;       // further connections are closed at once
  };

  // Binds and starts accepting; a bind or listen error is returned and nothing runs.
  static utils::Result<std::shared_ptr<MetricsServer>> Start(boost::asio::any_io_executor ex,
                                                             const Metrics& metrics, Options opt);
  static utils::Result<std::shared_ptr<MetricsServer>> Start(boost::asio::any_io_executor ex,
                                                             const Metrics& metrics) {
    return Start(std::move(ex), metrics, Options{});
  }

  uint16_t Port() const;
  // Closes the listener; open connections end with their peer or their idle time-out.
  void Stop();

  ~MetricsServer();  // does not stop: the listener runs until Stop
  struct Impl;

 private:
  explicit MetricsServer(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}
  std::shared_ptr<Impl> impl_;
};

// Start-up helper: serves the default metrics on port 36524. A listener that cannot open is
// only reported (the process runs on without it).
utils::Error ServeDefault(boost::asio::any_io_executor ex);

// The start-up call: Init of the default metrics, then (first call only, whether or not `open`
// is set) the listener on port 36524 of every interface, whose failure is ignored. Returns
// Init's error.
utils::Error Init(boost::asio::any_io_executor ex, std::string_view ns, std::string_view subsystem,
                  std::string_view mode, bool open);

}  // namespace brisend::prometheus
