// brisend-faultproxy: the fault-injecting TCP proxy as a program, for scripts and manual runs.
//
//   brisend-faultproxy --upstream 127.0.0.1:6379 [--listen 127.0.0.1:0] [--fault delay]
//                      [--delay-ms 200] [--trickle-ms 1]
//
// Prints "listening 127.0.0.1:PORT" once the listener is open, then takes one command per
// line on standard input: "fault NAME", "delay MS", "cut" (close every connection), "stats",
// "quit". It also ends at the end of its input or on SIGINT/SIGTERM.
#include <signal.h>

#include <atomic>
#include <cstdio>
#include <cstring>
#include <iostream>
#include <sstream>
#include <string>
#include <thread>

#include "testkit/faultproxy/faultproxy.h"

namespace {

void Usage() {
  std::fprintf(stderr,
               "usage: brisend-faultproxy --upstream HOST:PORT [--listen IP:PORT] [--fault NAME]\n"
               "                          [--delay-ms N] [--trickle-ms N]\n"
               "faults: pass noaccept noread noanswer closeonconnect closeondata delay trickle\n");
}

}  // namespace

int main(int argc, char** argv) {
  testkit::FaultProxy::Options opt;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    auto next = [&]() -> std::string {
      if (i + 1 >= argc) {
        Usage();
        std::exit(2);
      }
      return argv[++i];
    };
    if (a == "--upstream") {
      opt.upstream = next();
    } else if (a == "--listen") {
      opt.listen = next();
    } else if (a == "--fault") {
      auto f = testkit::ParseFault(next());
      if (!f) {
        Usage();
        return 2;
      }
      opt.fault = *f;
    } else if (a == "--delay-ms") {
      opt.delay = std::chrono::milliseconds(std::stoll(next()));
    } else if (a == "--trickle-ms") {
      opt.tricklePause = std::chrono::milliseconds(std::stoll(next()));
    } else {
      Usage();
      return 2;
    }
  }
  if (opt.upstream.empty()) {
    Usage();
    return 2;
  }
  sigset_t sigs;
  sigemptyset(&sigs);
  sigaddset(&sigs, SIGINT);
  sigaddset(&sigs, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &sigs, nullptr);
  ::signal(SIGPIPE, SIG_IGN);

  try {
    testkit::FaultProxy proxy(opt);
    std::printf("listening %s\n", proxy.Address().c_str());
    std::fflush(stdout);
    std::atomic<bool> quit{false};
    std::thread input([&] {
      std::string line;
      while (!quit && std::getline(std::cin, line)) {
        std::istringstream in(line);
        std::string cmd, arg;
        in >> cmd >> arg;
        if (cmd == "fault") {
          if (auto f = testkit::ParseFault(arg)) {
            proxy.SetFault(*f);
            std::printf("fault %s\n", std::string(testkit::FaultName(*f)).c_str());
          } else {
            std::printf("unknown fault %s\n", arg.c_str());
          }
        } else if (cmd == "delay") {
          proxy.SetDelay(std::chrono::milliseconds(std::atoll(arg.c_str())));
          std::printf("delay %s\n", arg.c_str());
        } else if (cmd == "cut") {
          proxy.CloseAll();
          std::printf("cut\n");
        } else if (cmd == "stats") {
          std::printf("accepted %zu open %zu from_clients %llu from_upstream %llu\n", proxy.Accepted(),
                      proxy.Open(), static_cast<unsigned long long>(proxy.BytesFromClients()),
                      static_cast<unsigned long long>(proxy.BytesFromUpstream()));
        } else if (cmd == "quit") {
          break;
        } else if (!cmd.empty()) {
          std::printf("unknown command %s\n", cmd.c_str());
        }
        std::fflush(stdout);
      }
      quit = true;
      ::kill(::getpid(), SIGTERM);
    });
    int sig = 0;
    sigwait(&sigs, &sig);
    quit = true;
    // The input thread may sit in a read of standard input: leave without joining it.
    input.detach();
    std::fflush(stdout);
    std::_Exit(0);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "%s\n", e.what());
    return 2;
  }
}
