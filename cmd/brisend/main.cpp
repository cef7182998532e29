// brisend: the login server. No options; configured by "brisend.yaml" and "thirdparty.yaml"
// beside the executable. Stops on SIGINT or SIGTERM (status 0); a start-up failure ends it
// with status 2 and the error's text on standard error; a lost center or parent link ends
// it with status 255.
#include <pthread.h>
#include <sched.h>
#include <signal.h>

#include <boost/asio/io_context.hpp>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>

#include "cmd/brisend/build_info.h"
#include "cmd/brisend/registrations.h"
#include "internal/app/app.h"
#include "internal/pkg/log/log.h"
#include "libs/asio_impl/loops.h"
#include "libs/utils/files.h"

#if defined(__has_feature)
#if __has_feature(address_sanitizer)
#include <sanitizer/lsan_interface.h>
#define BRISEND_LEAK_CHECK 1
#endif
#endif

namespace asio = boost::asio;
using namespace brisend;

namespace {

// The processors this process may run on (its affinity mask), so that a process pinned to
// k cores runs k I/O threads instead of one per processor of the machine.
unsigned UsableProcessors() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (sched_getaffinity(0, sizeof set, &set) == 0) {
    int n = CPU_COUNT(&set);
    if (n > 0) return static_cast<unsigned>(n);
  }
  unsigned n = std::thread::hardware_concurrency();
  return n == 0 ? 1 : n;
}

[[noreturn]] void StartFailed(const utils::Error& e) {
  log::Sync();
  std::fflush(stdout);
  std::fprintf(stderr, "%s\n", e.Text().c_str());
  std::fflush(stderr);
  std::_Exit(2);
}

// Runs the context until it is stopped. A fault that escapes a handler is logged and the
// thread goes on serving, rather than ending the process through std::terminate.
void RunIO(asio::io_context& io) {
  for (;;) {
    try {
      io.run();
      return;
    } catch (const std::exception& e) {
      log::Error("io thread caught fault", {{"err", std::string(e.what())}});
    } catch (...) {
      log::Error("io thread caught fault", {{"err", "unknown fault"}});
    }
  }
}

}  // namespace

int main(int /*argc*/, char** argv) {
  // Before any thread exists: a write to a closed peer is an error, not a signal, and the
  // stop signals are taken only by the wait below (every thread inherits the mask).
  ::signal(SIGPIPE, SIG_IGN);
  sigset_t stopSignals;
  sigemptyset(&stopSignals);
  sigaddset(&stopSignals, SIGINT);
  sigaddset(&stopSignals, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);
  // A parent shell may have left them ignored (background jobs of a script), and an ignored
  // signal never reaches the wait. Blocked first, so none is lost in between.
  ::signal(SIGINT, SIG_DFL);
  ::signal(SIGTERM, SIG_DFL);

  if (argv && argv[0]) utils::SetArgv0(std::string(argv[0]));

  // Every process-wide table is filled before the configuration is read, then frozen.
  if (utils::Error e = entry::RegisterPackages()) StartFailed(e);
  entry::FreezeTables();

  // One event loop per usable processor for the client connections, each run by one
  // thread, and one more for the services (links, stores, console): every login's link
  // traffic then waits behind no client's work, and while the services are idle their thread
  // costs nothing.
  asiox::Loops loops(UsableProcessors() + 1);
  asiox::Loops::SetDefault(&loops);
  loops.Start(RunIO);

  // Start-up runs here, on the entry thread, so its blocking steps never hold an I/O thread.
  // A fault thrown out of a start-up step fails the start like any error of it.
  utils::Error startErr;
  try {
    startErr = app::Start(loops.Main().get_executor());
  } catch (const std::exception& e) {
    startErr = utils::Error(std::string("start: ") + e.what());
  } catch (...) {
    startErr = utils::Error("start: unknown fault");
  }
  if (startErr) StartFailed(startErr);

  log::Info(std::string("version: ") + entry::kVersion);
  log::Info(std::string("buildtime: ") + entry::kBuildTime);
  log::Info(std::string("goversion: ") + entry::kToolchainVersion);
  log::Info("start login success");

  // The first stop signal; later ones stay blocked and pending, so they change nothing.
  int sig = 0;
  while (sigwait(&stopSignals, &sig) != 0) {
  }

  app::Stop();
  log::Info("stop login done");
  log::Sync();
  std::fflush(stdout);
#ifdef BRISEND_LEAK_CHECK
  // _Exit skips the sanitizer's leak check at exit: a sanitizer build makes it here, and
  // ends with its failure status when memory was lost while it ran.
  __lsan_do_leak_check();
#endif
  // Open connections and tasks end with the process, without notice to their peers.
  std::_Exit(0);
}
