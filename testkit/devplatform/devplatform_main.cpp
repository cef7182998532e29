// brisend-devplatform: the local platform for one brisend process. Starts the fake center
// and parent servers, the dictionary and IP-group stub and a redis-server, writes brisend.yaml
// and thirdparty.yaml into a folder, prints where everything listens, and runs until SIGINT
// or SIGTERM.
//
//   brisend-devplatform [--dir DIR] [--brisend PATH] [--tcp-port N] [--ws-port N]
//                       [--metrics-port N] [--log-level LEVEL]
//   --dir      the configuration folder (default: a new temp folder, removed at the end)
//   --brisend  also link the brisend executable into the folder, so that it finds its files
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <filesystem>
#include <memory>
#include <string>

#include "testkit/devplatform/devplatform.h"
#include "testkit/platform/channel/channel_answers.h"

namespace {

int Usage() {
  std::fprintf(
      stderr,
      "usage: brisend-devplatform [--dir DIR] [--brisend PATH] [--tcp-port N] [--ws-port N]\n"
      "                           [--metrics-port N] [--log-level LEVEL]\n");
  return 64;
}

bool Port(const char* s, uint16_t& out) {
  char* end = nullptr;
  long v = std::strtol(s, &end, 10);
  if (!end || *end != 0 || v < 0 || v > 65535) return false;
  out = static_cast<uint16_t>(v);
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  // Taken by sigwait below; blocked before any thread of the fakes starts.
  sigset_t stop;
  sigemptyset(&stop);
  sigaddset(&stop, SIGINT);
  sigaddset(&stop, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &stop, nullptr);
  ::signal(SIGINT, SIG_DFL);  // a background job of a script starts with SIGINT ignored
  ::signal(SIGTERM, SIG_DFL);
  ::signal(SIGPIPE, SIG_IGN);

  std::string dir, brisend;
  testkit::BrisendConfig cfg;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    if (i + 1 >= argc) return Usage();
    const char* v = argv[++i];
    if (a == "--dir") {
      dir = v;
    } else if (a == "--brisend") {
      brisend = v;
    } else if (a == "--tcp-port") {
      if (!Port(v, cfg.tcpPort)) return Usage();
    } else if (a == "--ws-port") {
      if (!Port(v, cfg.wsPort)) return Usage();
    } else if (a == "--metrics-port") {
      if (!Port(v, cfg.metricsPort)) return Usage();
    } else if (a == "--log-level") {
      cfg.logLevel = v;
    } else {
      return Usage();
    }
  }
  bool ownDir = dir.empty();
  try {
    if (ownDir) dir = testkit::MakeTempDir("brisend-dev");
    testkit::DevPlatform p(cfg);
    // The user server also answers channel logins (21770), each with a new user ID.
    auto channelLogins = std::make_shared<std::atomic<uint32_t>>(0);
    p.Parent().SetHook(
        testkit::kChannelLoginRequest, [channelLogins](const pactline::Message& req) {
          return std::vector<pactline::Message>{
              testkit::ReplyTo(req, testkit::kChannelLoginReply,
                               testkit::DefaultLoginByOtherReply(req, ++*channelLogins))};
        });
    p.WriteConfig(dir);
    // The codes the server asks the gateway to send, for whoever runs the demo.
    p.Sms().OnMessage([](const testkit::SmsMessage& m) {
      std::printf("sms to %s: code %s\n", m.phone.c_str(), m.code.c_str());
      std::fflush(stdout);
    });
    if (!brisend.empty()) {
      // The link lives in another folder: a relative target would point nowhere.
      std::string target = std::filesystem::absolute(brisend).string();
      std::string link = dir + "/brisend";
      ::unlink(link.c_str());
      if (::symlink(target.c_str(), link.c_str()) != 0) {
        std::perror("symlink");
        return 1;
      }
    }
    std::printf("%sconfig folder:          %s\n", p.Describe().c_str(), dir.c_str());
    std::printf("local platform ready\n");
    std::fflush(stdout);
    int sig = 0;
    while (sigwait(&stop, &sig) != 0) {
    }
    std::printf("local platform stopping (signal %d)\n", sig);
    std::fflush(stdout);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "brisend-devplatform: %s\n", e.what());
    if (ownDir && !dir.empty()) testkit::RemoveTree(dir);
    return 1;
  }
  if (ownDir) testkit::RemoveTree(dir);
  return 0;
}
