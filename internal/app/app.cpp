// Start-up and stop of the process.
#include "internal/app/app.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <string>

#include "configs/configs.h"
#include "internal/center/link.h"
#include "internal/cmdline/cmdline.h"
#include "internal/env/env.h"
#include "internal/hall/hall.h"
#include "internal/httpserver/server.h"
#include "internal/pkg/httpclient/engine.h"
#include "internal/pkg/log/log.h"
#include "internal/pkg/oss/oss.h"
#include "internal/pkg/prometheus/metrics_server.h"
#include "internal/pkg/prometheus/prometheus.h"
#include "internal/pkg/rate/rate.h"
#include "internal/pprof/pprof.h"
#include "internal/server/server.h"
#include "libs/badwords/badwords.h"

namespace asio = boost::asio;

namespace brisend::app {
namespace {

// What the process keeps alive for its whole life.
struct State {
  std::mutex mu;
  std::shared_ptr<prometheus::MetricsServer> metrics;
  std::shared_ptr<httpserver::Server> diagnostics;
  bool stopped = false;
};

State& S() {
  static State* s = new State();  // never destroyed: tasks may still read it at exit
  return *s;
}

void DefaultExit(int code) {
  log::Sync();
  std::fflush(stdout);
  std::_Exit(code);
}

// The metrics listener; one that cannot open is left out and the process runs on.
void StartMetrics(asio::any_io_executor ex, const configs::EntityPrometheus& p) {
  prometheus::MetricsServer::Options mo;
  mo.port = p.Port != 0 ? p.Port : prometheus::kMetricsPort;
  auto srv = prometheus::MetricsServer::Start(std::move(ex), prometheus::Metrics::Default(), mo);
  if (srv) {
    std::lock_guard lk(S().mu);
    S().metrics = *srv;
  }
}

// The diagnostics listener: the pages and the rest of the default route table. Its failure
// (the port in use) ends only its task, silently.
void StartDiagnostics(asio::any_io_executor ex) {
  auto srv = std::make_shared<httpserver::Server>(ex, pprof::DiagnosticsMux().AsHandler());
  if (srv->Listen(kDiagnosticsAddress)) return;
  {
    std::lock_guard lk(S().mu);
    S().diagnostics = srv;
  }
  asio::co_spawn(
      ex,
      [srv]() -> asio::awaitable<void> {
        utils::Error err = co_await srv->Serve();
        (void)err;
      },
      asio::detached);
}

}  // namespace

utils::Error Start(asio::any_io_executor ex, Options opts) {
  // 1. Configuration; afterwards the logger runs as configured.
  if (utils::Error e = configs::Init()) return e;
  const configs::EnvOpt& opt = configs::GetEnvOpt();
  // Sections the later steps read without a check.
  if (!opt.AliOss) return utils::Error("config section alioss missing");
  if (!opt.PrometheusOpt) return utils::Error("config section prometheus missing");
  // Trust anchors of a test platform, beside the system's (verification stays on).
  if (!opt.CAFile.empty()) httpclient::SetCAFile(opt.CAFile);

  // 2. Environment: stores, caches, then the RPC client.
  if (utils::Error e = env::Init(opt, ex)) return e;

  // 3. Hall directory, with the environment's test users.
  hall::Init();
  hall::SetTestUserCheck([](uint32_t id) { return env::IsTestUser(id); });

  // 4. Center and parent links. A lost link ends the process.
  ExitFunc onLost = opts.onLinkLost ? opts.onLinkLost : ExitFunc(DefaultExit);
  center::Default()->SetExit(onLost);
  env::OrvexClientPtr rpc = env::GetOrvexClient();
  if (utils::Error e = center::Init(ex, rpc.get())) return e;

  // 5. Hall groups for the server ID the center assigned.
  if (utils::Error e = hall::Fetch(center::GetLoginServer()->ID)) return e;

  // 6. Object-store client (the document folder is the login handlers' affair).
  oss::Init(opt.AliOss->AccessKey, opt.AliOss->AccessSecret, opt.AliOss->Domain,
            opt.AliOss->Bucket);

  // 7. Metrics. A namespace that is no valid metric-name part is refused here.
  const configs::EntityPrometheus& pm = *opt.PrometheusOpt;
  if (utils::Error e =
          prometheus::Metrics::Default().Init(pm.Namespace, pm.Subsystem, opt.RunMode, pm.Open)) {
    return e;
  }
  StartMetrics(ex, pm);

  // 8. Word dictionary: the first download, then the refresher.
  badwords::Config bc = badwords::DefaultConfig(0);
  bc.SetDictURL(opt.DictionaryURL);
  if (utils::Error e = badwords::Init(std::move(bc))) return e;

  // 9. Operator console.
  if (opt.OpenCmdline) cmdline::Start(ex);

  // 10. Limiters.
  rate::Init(kDefaultLimiterSlots);

  // 11. Client front end: TCP listener and its accept task, then the HTTP server's task.
  if (utils::Error e = server::Start(ex)) return e;

  // 12. Diagnostics.
  StartDiagnostics(ex);
  return {};
}

void Stop() {
  {
    std::lock_guard lk(S().mu);
    if (S().stopped) return;
    S().stopped = true;
  }
  server::Stop();
  log::Sync();
}

}  // namespace brisend::app
