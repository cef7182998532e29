// End-to-end harness: runs the built brisend in a temp folder with its two YAML files,
// captures its standard output and error, waits for lines, sends signals and reads the exit
// status. The local platform (testkit/devplatform) supplies the peers and the configuration.
//
//   e2e::Instance run;                          // temp folder and local platform
//   run.platform->Config().openCmdline = true;  // tweaks before Start
//   run.platform->Parent().SetHook(21773, ...); // core-server answers of the test
//   ASSERT_TRUE(run.Start());                   // writes the YAML files, starts brisend and
//                                               // waits for "start login success"
//   auto c = run.DialTCP();                     // a client (testkit/client/client.h)
//   run.Console("info");                        // the operator console
//   run.proc->Signal(SIGTERM);
//   EXPECT_EQ(run.proc->WaitExit(), 0);
//
// Every wait is bounded. Ports are free ports chosen at run time; nothing depends on 6060.
// A test binary links e2e_harness and carries the label e2e (see this folder's CMakeLists).
#pragma once

#include <sys/types.h>

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

#include "testkit/client/client.h"
#include "testkit/devplatform/devplatform.h"

namespace e2e {

using namespace std::chrono_literals;

// The brisend executable this build made.
std::string BrisendBinary();

// One brisend process started from a folder (through a link named "brisend" in it, so that it
// finds the YAML files there), the folder also its working directory.
class Process {
 public:
  // Starts the binary; throws std::runtime_error when it cannot be started.
  Process(const std::string& dir, const std::string& binary = BrisendBinary());
  ~Process();  // kills the process if it still runs
  Process(const Process&) = delete;
  Process& operator=(const Process&) = delete;

  pid_t Pid() const { return pid_; }
  // Waits until standard output (or error) holds the text; false after the limit.
  bool WaitOutput(std::string_view text, std::chrono::milliseconds limit = 15s) const;
  bool WaitError(std::string_view text, std::chrono::milliseconds limit = 15s) const;
  std::string Output() const;
  std::string Error() const;
  void Signal(int sig) const;
  // The exit status (128 + signal number when a signal ended it); nullopt after the limit.
  std::optional<int> WaitExit(std::chrono::milliseconds limit = 15s);
  bool Exited() const;

 private:
  struct Pipe;
  bool WaitIn(const std::string& which, std::string_view text,
              std::chrono::milliseconds limit) const;
  void Reader(int fd, std::string* into);

  pid_t pid_ = -1;
  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  std::string out_, err_;
  int openPipes_ = 2;
  std::optional<int> status_;
  std::thread outReader_, errReader_;
};

// A temp folder with the local platform's configuration, and the process once started.
struct Instance {
  explicit Instance(testkit::BrisendConfig cfg = {});
  ~Instance();  // stops the process, removes the folder

  // Writes the configuration and starts brisend; with waitReady, waits for
  // "start login success" and the WebSocket listener's line (false when they did not come).
  bool Start(bool waitReady = true);
  // Writes brisend.yaml as given instead of the platform's (bad-configuration tests).
  void WriteServiceYAML(const std::string& text) const;

  utils::Result<std::unique_ptr<testkit::PactClient>> DialTCP() const;
  utils::Result<std::unique_ptr<testkit::PactClient>> DialWS(
      const std::vector<std::pair<std::string, std::string>>& headers = {}) const;
  // One plain HTTP request on 127.0.0.1:port ("Connection: close"); the whole answer (head
  // and body), empty on failure. A body goes with its Content-Length and the content type.
  static std::string HTTPRequest(uint16_t port, const std::string& method, const std::string& path,
                                 const std::string& body = {},
                                 const std::string& contentType = "application/json");
  static std::string HTTPGet(uint16_t port, const std::string& path) {
    return HTTPRequest(port, "GET", path);
  }
  // The body of an answer (after the head), empty when there is none.
  static std::string HTTPBody(const std::string& answer);
  // Sends one command on the console socket and returns the answer (empty: none in 5 s,
  // room for a loaded machine).
  std::string Console(const std::string& command) const;

  std::string dir;
  std::unique_ptr<testkit::DevPlatform> platform;
  std::unique_ptr<Process> proc;
  bool customYAML = false;
};

}  // namespace e2e
