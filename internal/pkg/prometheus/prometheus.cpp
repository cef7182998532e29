/*
 * Builds one set of Prometheus collectors in a private registry and records request durations into
 * it. Init comes first: it fixes the label values, registers the families and sets ready_ last,
 * which lets Observe and Scrape run without the init lock. Observe finds or creates a histogram
 * series per method and outcome under a shared mutex, and Scrape serializes what the registry
 * holds. The free functions at the end forward to one instance that lives until the process ends.
 */
#include "internal/pkg/prometheus/prometheus.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <prometheus/counter.h>
#include <prometheus/family.h>
#include <prometheus/gauge.h>
#include <prometheus/histogram.h>
#include <prometheus/registry.h>
#include <prometheus/summary.h>
#include <prometheus/text_serializer.h>

#include <cstring>
#include <stdexcept>

namespace brisend::prometheus {

namespace pc = ::prometheus;

// Tests ASCII ranges directly, so the locale plays no part and the bytes of multi-byte characters
// are dropped. A text with no letter or digit gives an empty string, which FullName then skips.
std::string ReduceSubsystem(std::string_view s) {
  std::string out;
  for (char c : s)
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) out += c;
  return out;
}

std::string FullName(std::string_view ns, std::string_view subsystem, std::string_view name) {
  std::string out;
  for (std::string_view p : {ns, subsystem, name}) {
    if (p.empty()) continue;
    // The separator is added only when something precedes it, so empty parts leave no stray
    // underscore: "ns", "" and "x" give "ns_x".
    if (!out.empty()) out += '_';
    out.append(p);
  }
  return out;
}

std::string ProbeLocalIPv4() {
  // Connecting a UDP socket sends nothing; it only picks the route and so the local address.
  int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return "127.0.0.1";
  sockaddr_in dst{};
  dst.sin_family = AF_INET;
  dst.sin_port = htons(80);
  ::inet_pton(AF_INET, "8.8.8.8", &dst.sin_addr);
  // Stays the answer when connect, getsockname or inet_ntop fails; the socket is closed on those
  // paths too.
  std::string host = "127.0.0.1";
  if (::connect(fd, reinterpret_cast<const sockaddr*>(&dst), sizeof dst) == 0) {
    sockaddr_in local{};
    socklen_t len = sizeof local;
    char text[INET_ADDRSTRLEN] = {};
    if (::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &len) == 0 &&
        ::inet_ntop(AF_INET, &local.sin_addr, text, sizeof text) != nullptr)
      host = text;
  }
  ::close(fd);
  return host;
}

namespace {

// Digits are refused only in first place, so "a9" passes and "9a" fails. An empty part passes,
// since FullName leaves it out.
bool ValidNamePart(std::string_view s) {
  for (size_t i = 0; i < s.size(); ++i) {
    const char c = s[i];
    const bool letter = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_';
    const bool digit = c >= '0' && c <= '9';
    if (!letter && !(digit && i > 0)) return false;
  }
  return true;
}

}  // namespace

Metrics::Metrics() = default;
Metrics::~Metrics() = default;

utils::Error Metrics::Init(std::string_view ns, std::string_view subsystem, std::string_view mode,
                           bool open, std::string host) {
  // Held for the whole build: a second caller waits here and then returns through the inited_
  // check.
  std::lock_guard<std::mutex> g(initMu_);
  if (inited_) return {};
  // Set before the checks, so a first call that fails still counts as the first call.
  inited_ = true;
  if (!ValidNamePart(ns))
    return utils::Error("invalid metrics namespace \"" + std::string(ns) + "\"");
  host_ = host.empty() ? ProbeLocalIPv4() : std::move(host);
  server_ = ReduceSubsystem(subsystem);
  mode_ = mode;
  open_ = open;
  try {
    auto reg = std::make_shared<pc::Registry>();
    // Register returns a reference to a family that the registry owns; duration_ is valid only as
    // long as that registry lives.
    duration_ =
        &pc::BuildHistogram()
             .Name(FullName(ns, server_, "request_duration"))
             .Help("请求延迟，单位ms; server-服务名称, mode-运行模式, method-请求接口, host-主机ip")
             .Register(*reg);
    pc::BuildCounter()
        .Name(FullName(ns, server_, "request_total"))
        .Help(
            "请求总数量; server-服务名称, mode-运行模式, code-请求结果, method-请求接口, "
            "host-主机ip")
        .Register(*reg);
    // Quantiles 0.5/0.05, 0.9/0.01, 0.99/0.001 would apply to its series; none is ever made.
    pc::BuildSummary()
        .Name(FullName(ns, server_, "request_quantile"))
        .Help("请求中位数，单位ms; server-服务名称, mode-运行模式, method-请求接口, host-主机ip")
        .Register(*reg);
    // Add with no labels creates the single series, so the gauge appears on the page as 0 from the
    // start.
    pc::BuildGauge()
        .Name(FullName(ns, server_, "currrently_concurrency"))
        .Help("Currently handling requests")
        .Register(*reg)
        .Add({});
    pc::BuildGauge()
        .Name(FullName(ns, server_, "peak_concurrency"))
        .Help("Peak HTTP requests concurrency")
        .Register(*reg)
        .Add({});
    registry_ = std::move(reg);
  } catch (const std::exception& e) {
    // The local registry is destroyed when an exception leaves the try block, and its families
    // with it, so the pointer must not survive.
    duration_ = nullptr;
    return utils::Error(std::string("init metrics: ") + e.what());
  }
  // Stored last: a thread that reads true here also sees the registry, the family pointer and the
  // label strings written before it.
  ready_ = true;
  return {};
}

void Metrics::Observe(std::string_view method, bool failed, int64_t ms) {
  if (!open_ || !ready_) return;
  const size_t idx = failed ? 1 : 0;
  pc::Histogram* h = nullptr;
  {
    // Usual path: the series exists and a shared lock is enough. The map's transparent comparison
    // finds it without building a std::string.
    std::shared_lock<std::shared_mutex> g(seriesMu_);
    auto it = series_.find(method);
    if (it != series_.end()) h = it->second[idx];
  }
  if (h == nullptr) {
    std::unique_lock<std::shared_mutex> g(seriesMu_);
    auto& slot = series_[std::string(method)];
    // Looked up again because another thread may have created the series between the two locks.
    // Only the slot of this outcome is filled; the other stays null until it is needed.
    if (slot[idx] == nullptr) {
      const pc::Histogram::BucketBoundaries buckets(kDurationBuckets.begin(),
                                                    kDurationBuckets.end());
      slot[idx] = &duration_->Add({{"server", server_},
                                   {"mode", mode_},
                                   {"method", std::string(method)},
                                   {"host", host_},
                                   {"error", failed ? "true" : "false"}},
                                  buckets);
    }
    h = slot[idx];
  }
  // Runs after the map lock is released. The pointer stays good because series are not removed
  // from the family.
  h->Observe(static_cast<double>(ms));
}

void Metrics::ObserveRequestDurationHistogram(std::string_view method, int64_t ms) {
  Observe(method, false, ms);
}

void Metrics::ObserveRequestDurationHistogramWithError(std::string_view method,
                                                       const utils::Error& err, int64_t ms) {
  Observe(method, static_cast<bool>(err), ms);
}

std::string Metrics::Scrape() const {
  // registry_ is null until Init succeeds, so this check also guards the dereference below.
  if (!ready_) return {};
  return pc::TextSerializer().Serialize(registry_->Collect());
}

Metrics& Metrics::Default() {
  static Metrics* m = new Metrics();  // never destroyed: observed until the process ends
  return *m;
}

utils::Error Init(std::string_view ns, std::string_view subsystem, std::string_view mode,
                  bool open) {
  return Metrics::Default().Init(ns, subsystem, mode, open);
}
void ObserveRequestDurationHistogram(std::string_view method, int64_t ms) {
  Metrics::Default().ObserveRequestDurationHistogram(method, ms);
}
void ObserveRequestDurationHistogramWithError(std::string_view method, const utils::Error& err,
                                              int64_t ms) {
  Metrics::Default().ObserveRequestDurationHistogramWithError(method, err, ms);
}

}  // namespace brisend::prometheus
