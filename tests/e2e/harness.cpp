// End-to-end harness (see harness.h).
#include "tests/e2e/harness.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <stdexcept>
#include <thread>

#include "testkit/stores/stores.h"

#ifndef BRISEND_BINARY
#define BRISEND_BINARY "brisend"
#endif

namespace e2e {

std::string BrisendBinary() {
  return BRISEND_BINARY;
}

Process::Process(const std::string& dir, const std::string& binary) {
  std::string link = dir + "/brisend";
  ::unlink(link.c_str());
  if (::symlink(binary.c_str(), link.c_str()) != 0) {
    throw std::runtime_error("symlink " + link + ": " + std::strerror(errno));
  }
  int out[2], err[2];
  if (::pipe2(out, O_CLOEXEC) != 0 || ::pipe2(err, O_CLOEXEC) != 0) {
    throw std::runtime_error(std::string("pipe: ") + std::strerror(errno));
  }
  // Everything the child needs is made before fork: after it only async-signal-safe calls.
  const char* argv[] = {link.c_str(), nullptr};
  const char* cwd = dir.c_str();
  pid_ = ::fork();
  if (pid_ < 0) throw std::runtime_error(std::string("fork: ") + std::strerror(errno));
  if (pid_ == 0) {
    ::dup2(out[1], 1);
    ::dup2(err[1], 2);
    sigset_t none;
    sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
    ::signal(SIGPIPE, SIG_DFL);
    if (::chdir(cwd) != 0) ::_exit(127);
    ::execv(argv[0], const_cast<char* const*>(argv));
    ::_exit(127);
  }
  ::close(out[1]);
  ::close(err[1]);
  outReader_ = std::thread([this, fd = out[0]] { Reader(fd, &out_); });
  errReader_ = std::thread([this, fd = err[0]] { Reader(fd, &err_); });
}

Process::~Process() {
  if (!Exited()) {
    Signal(SIGKILL);
    WaitExit(10s);
  }
  if (outReader_.joinable()) outReader_.join();
  if (errReader_.joinable()) errReader_.join();
}

void Process::Reader(int fd, std::string* into) {
  char buf[4096];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    std::lock_guard lk(mu_);
    into->append(buf, static_cast<size_t>(n));
    cv_.notify_all();
  }
  ::close(fd);
  std::lock_guard lk(mu_);
  --openPipes_;
  cv_.notify_all();
}

bool Process::WaitIn(const std::string& which, std::string_view text,
                     std::chrono::milliseconds limit) const {
  std::unique_lock lk(mu_);
  const std::string& s = which == "out" ? out_ : err_;
  return cv_.wait_for(lk, limit, [&] {
    return s.find(text) != std::string::npos || openPipes_ == 0;
  }) && s.find(text) != std::string::npos;
}

bool Process::WaitOutput(std::string_view text, std::chrono::milliseconds limit) const {
  return WaitIn("out", text, limit);
}
bool Process::WaitError(std::string_view text, std::chrono::milliseconds limit) const {
  return WaitIn("err", text, limit);
}

std::string Process::Output() const {
  std::lock_guard lk(mu_);
  return out_;
}
std::string Process::Error() const {
  std::lock_guard lk(mu_);
  return err_;
}

void Process::Signal(int sig) const {
  if (pid_ > 0 && !Exited()) ::kill(pid_, sig);
}

bool Process::Exited() const {
  std::lock_guard lk(mu_);
  return status_.has_value();
}

std::optional<int> Process::WaitExit(std::chrono::milliseconds limit) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    {
      std::lock_guard lk(mu_);
      if (status_) return status_;
    }
    int st = 0;
    pid_t r = ::waitpid(pid_, &st, WNOHANG);
    if (r == pid_) {
      int code = WIFEXITED(st) ? WEXITSTATUS(st) : WIFSIGNALED(st) ? 128 + WTERMSIG(st) : -1;
      // Let the readers take the last output before anyone looks at it.
      std::unique_lock lk(mu_);
      cv_.wait_for(lk, 5s, [&] { return openPipes_ == 0; });
      status_ = code;
      return status_;
    }
    if (std::chrono::steady_clock::now() >= deadline) return std::nullopt;
    std::this_thread::sleep_for(20ms);
  }
}

Instance::Instance(testkit::BrisendConfig cfg)
    : dir(testkit::MakeTempDir("brisend-e2e")),
      platform(std::make_unique<testkit::DevPlatform>(std::move(cfg))) {}

Instance::~Instance() {
  proc.reset();
  platform.reset();
  testkit::RemoveTree(dir);
}

void Instance::WriteServiceYAML(const std::string& text) const {
  std::ofstream f(dir + "/brisend.yaml", std::ios::trunc);
  f << text;
}

bool Instance::Start(bool waitReady) {
  for (int attempt = 0;; ++attempt) {
    if (customYAML) {
      std::ofstream f(dir + "/thirdparty.yaml", std::ios::trunc);
      f << platform->ThirdPartyYAML();
    } else {
      platform->WriteConfig(dir);
    }
    proc = std::make_unique<Process>(dir);
    if (!waitReady) return true;
    // The WebSocket/HTTP listener opens in a task of its own, possibly after the ready line.
    auto& cfg = platform->Config();
    if (proc->WaitOutput("start login success") &&
        proc->WaitOutput("listening WS on: " + std::to_string(cfg.wsPort)))
      return true;
    // The client ports were picked as free by this process, but another test process may
    // have bound one since: that start fails naming the port. Pick new ones and start again.
    if (attempt == 3 || customYAML || !proc->WaitExit(5s)) return false;
    const std::string err = proc->Error();
    const bool taken =
        err.find("Address already in use") != std::string::npos &&
        (err.find(":" + std::to_string(cfg.tcpPort) + ":") != std::string::npos ||
         err.find(":" + std::to_string(cfg.wsPort) + ":") != std::string::npos);
    if (!taken) return false;
    cfg.tcpPort = testkit::PickFreePort();
    do cfg.wsPort = testkit::PickFreePort();
    while (cfg.wsPort == cfg.tcpPort);
  }
}

utils::Result<std::unique_ptr<testkit::PactClient>> Instance::DialTCP() const {
  return testkit::PactClient::DialTCP("127.0.0.1", platform->Config().tcpPort);
}

utils::Result<std::unique_ptr<testkit::PactClient>> Instance::DialWS(
    const std::vector<std::pair<std::string, std::string>>& headers) const {
  return testkit::PactClient::DialWS("127.0.0.1", platform->Config().wsPort, headers);
}

namespace {

// Reads whatever arrives within the limit, until the peer closes (or once, with `once`).
std::string ReadAnswer(int fd, std::chrono::milliseconds limit, bool once) {
  std::string out;
  auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) break;
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) break;
    char buf[4096];
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n <= 0) break;
    out.append(buf, static_cast<size_t>(n));
    if (once) break;
  }
  return out;
}

}  // namespace

std::string Instance::HTTPRequest(uint16_t port, const std::string& method, const std::string& path,
                                  const std::string& body, const std::string& contentType) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return {};
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(0x7F000001);
  std::string answer;
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0) {
    std::string req = method + " " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n";
    if (!body.empty() || method == "POST") {
      req += "Content-Type: " + contentType + "\r\nContent-Length: " + std::to_string(body.size()) +
             "\r\n";
    }
    req += "\r\n" + body;
    if (::send(fd, req.data(), req.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(req.size())) {
      answer = ReadAnswer(fd, 10s, false);
    }
  }
  ::close(fd);
  return answer;
}

std::string Instance::HTTPBody(const std::string& answer) {
  size_t p = answer.find("\r\n\r\n");
  return p == std::string::npos ? std::string() : answer.substr(p + 4);
}

std::string Instance::Console(const std::string& command) const {
  sockaddr_un a{};
  a.sun_family = AF_UNIX;
  std::string path = dir + "/brisend.sock";
  if (path.size() >= sizeof a.sun_path) return {};
  std::memcpy(a.sun_path, path.c_str(), path.size() + 1);
  // The console opens in a task of its own, possibly after the ready line: a missing or not
  // yet listening socket is tried again for a while.
  int fd = -1;
  for (auto until = std::chrono::steady_clock::now() + 5s;;) {
    fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return {};
    if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0) break;
    ::close(fd);
    fd = -1;
    if ((errno != ENOENT && errno != ECONNREFUSED) || std::chrono::steady_clock::now() > until) {
      return {};
    }
    std::this_thread::sleep_for(20ms);
  }
  std::string answer;
  if (::send(fd, command.data(), command.size(), MSG_NOSIGNAL) ==
      static_cast<ssize_t>(command.size())) {
    answer = ReadAnswer(fd, 5s, true);
  }
  ::close(fd);
  return answer;
}

}  // namespace e2e
