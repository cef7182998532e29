// Request metrics in the Prometheus text format: one request-duration histogram that the
// login handlers observe, plus the counter, summary and two gauges registered beside it, in a
// private registry (no process metrics). The page is served by metrics_server.h.
//
// Thread rules: Init runs once at start-up; the Observe calls may come from any thread at once.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <string_view>

#include "libs/utils/error.h"

namespace prometheus {
class Registry;
class Histogram;
template <class T>
class Family;
}  // namespace prometheus

namespace brisend::prometheus {

inline constexpr uint16_t kMetricsPort = 36524;

// Bucket upper bounds of "request_duration", in milliseconds.
inline constexpr std::array<double, 12> kDurationBuckets = {1,   5,   10,  50,   100,  200,
                                                            300, 400, 500, 1000, 2000, 5000};

// Keeps the ASCII letters and digits of a text, in order.
std::string ReduceSubsystem(std::string_view s);
// namespace, subsystem and name joined by "_", empty parts left out.
std::string FullName(std::string_view ns, std::string_view subsystem, std::string_view name);
// This machine's IPv4 address on the default route, "127.0.0.1" when there is none.
std::string ProbeLocalIPv4();

class Metrics {
 public:
  Metrics();
  ~Metrics();
  Metrics(const Metrics&) = delete;
  Metrics& operator=(const Metrics&) = delete;

  // First call: builds the collectors and keeps mode and open. Later calls do nothing.
  // A namespace that is no valid metric-name part fails (and leaves metrics off).
  // `host` is the label value of this machine; empty: probed.
  utils::Error Init(std::string_view ns, std::string_view subsystem, std::string_view mode,
                    bool open, std::string host = {});

  // Records milliseconds in "request_duration" (error "false") when open.
  void ObserveRequestDurationHistogram(std::string_view method, int64_t ms);
  // The same with error "true" when err is set.
  void ObserveRequestDurationHistogramWithError(std::string_view method, const utils::Error& err,
                                                int64_t ms);

  // The exposition text of the registry; empty before Init.
  std::string Scrape() const;
  const std::string& Host() const { return host_; }
  const std::string& Server() const { return server_; }

  static Metrics& Default();

 private:
  void Observe(std::string_view method, bool failed, int64_t ms);

  std::mutex initMu_;
  bool inited_ = false;
  std::atomic<bool> ready_{false};
  std::atomic<bool> open_{false};
  std::string server_, mode_, host_;
  std::shared_ptr<::prometheus::Registry> registry_;
  ::prometheus::Family<::prometheus::Histogram>* duration_ = nullptr;
  mutable std::shared_mutex seriesMu_;
  std::map<std::string, std::array<::prometheus::Histogram*, 2>, std::less<>> series_;
};

// Package-level calls on the default instance.
utils::Error Init(std::string_view ns, std::string_view subsystem, std::string_view mode,
                  bool open);
void ObserveRequestDurationHistogram(std::string_view method, int64_t ms);
void ObserveRequestDurationHistogramWithError(std::string_view method, const utils::Error& err,
                                              int64_t ms);

}  // namespace brisend::prometheus
