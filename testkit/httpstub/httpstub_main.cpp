// httpstub_server: serves files at paths over HTTP or HTTPS until interrupted.
//   httpstub_server [--tls] /path=FILE[:STATUS] ...
// Prints the base URL (and, with --tls, the test CA file to trust) on standard output.
#include <signal.h>

#include <cstdio>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>

#include "testkit/httpstub/httpstub.h"

int main(int argc, char** argv) {
  bool tls = false;
  std::vector<std::pair<std::string, testkit::StubReply>> routes;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    if (a == "--tls") {
      tls = true;
      continue;
    }
    auto eq = a.find('=');
    if (eq == std::string::npos || a.empty() || a[0] != '/') {
      std::cerr << "usage: httpstub_server [--tls] /path=FILE[:STATUS] ...\n";
      return 2;
    }
    std::string file = a.substr(eq + 1);
    int status = 200;
    if (auto c = file.rfind(':'); c != std::string::npos) {
      status = std::atoi(file.c_str() + c + 1);
      file.resize(c);
    }
    std::ifstream in(file, std::ios::binary);
    if (!in) {
      std::cerr << "cannot read " << file << "\n";
      return 2;
    }
    std::stringstream ss;
    ss << in.rdbuf();
    routes.emplace_back(a.substr(0, eq), testkit::StubReply{status, {}, ss.str()});
  }
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
  testkit::HttpStub stub(testkit::HttpStub::Options{.tls = tls});
  for (auto& [p, r] : routes) stub.Set(p, r);
  std::cout << stub.BaseURL() << "\n";
  if (tls) std::cout << testkit::TestCA::File() << "\n";
  std::cout.flush();
  int sig = 0;
  sigwait(&set, &sig);
  return 0;
}
