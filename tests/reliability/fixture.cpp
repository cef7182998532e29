// Reliability fixture (see fixture.h).
#include "tests/reliability/fixture.h"

#include <dirent.h>
#include <unistd.h>

#include <fstream>
#include <sstream>

namespace rel {
namespace {

std::string ReplaceAll(std::string s, const std::string& from, const std::string& to) {
  for (size_t p = s.find(from); p != std::string::npos; p = s.find(from, p + to.size())) {
    s.replace(p, from.size(), to);
  }
  return s;
}

}  // namespace

Faulted::Faulted(testkit::BrisendConfig cfg) {
  run = std::make_unique<e2e::Instance>(std::move(cfg));
  testkit::DevPlatform& p = *run->platform;
  center = std::make_unique<testkit::FaultProxy>(testkit::FaultProxy::Options{.upstream = p.Center().Address()});
  parent = std::make_unique<testkit::FaultProxy>(testkit::FaultProxy::Options{.upstream = p.Parent().Address()});
  redis = std::make_unique<testkit::FaultProxy>(testkit::FaultProxy::Options{.upstream = p.Redis().Addr()});
  dict = std::make_unique<testkit::FaultProxy>(testkit::FaultProxy::Options{.upstream = p.Http().HostPort()});
  ipgroup = std::make_unique<testkit::FaultProxy>(testkit::FaultProxy::Options{.upstream = p.Http().HostPort()});
}

Faulted::~Faulted() {
  // The server first: its links must not see the proxies go away under it.
  if (run) run->proc.reset();
  center.reset();
  parent.reset();
  redis.reset();
  dict.reset();
  ipgroup.reset();
  run.reset();
}

bool Faulted::Start(bool waitReady) {
  testkit::DevPlatform& p = *run->platform;
  p.Config().centerAddr = center->Address();
  p.Config().dictionaryURL = "http://" + dict->Address() + "/words.txt";
  std::string y = p.ServiceYAML();
  y = ReplaceAll(y, p.Redis().Addr(), redis->Address());
  y = ReplaceAll(y, p.Http().BaseURL() + "/ipgroup", "http://" + ipgroup->Address() + "/ipgroup");
  y += "local_gateway: \"" + parent->Address() + "\"\n";
  run->customYAML = true;
  run->WriteServiceYAML(y);
  return run->Start(waitReady);
}

bool Handshake(testkit::PactClient& c, std::chrono::milliseconds limit) {
  if (c.Send(testkit::HandshakeMsg())) return false;
  auto m = c.WaitFor(1, limit);
  if (!m) return false;
  auto hs = testkit::ParseHandshakeReply(*m);
  return hs && hs->result == 0;
}

utils::Result<testkit::GuestLoginReply> GuestLogin(testkit::PactClient& c, const std::array<uint8_t, 16>& device,
                                                   std::chrono::milliseconds limit) {
  if (auto err = c.Send(testkit::GuestLoginMsg(device))) return err;
  auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return utils::Error("timeout");
    auto m = c.Receive(left);
    if (!m) return m.error();
    if (m->GetMessageID() != 3 && m->GetMessageID() != 4) continue;
    auto g = testkit::ParseGuestLoginReply(*m);
    if (!g) return utils::Error("unreadable login reply");
    return *g;
  }
}

std::chrono::milliseconds CPUTime(pid_t pid) {
  std::ifstream f("/proc/" + std::to_string(pid) + "/stat");
  std::string s((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
  // Fields after the command name (which may hold blanks) start after the last ')'.
  auto p = s.rfind(')');
  if (p == std::string::npos) return std::chrono::milliseconds(-1);
  std::istringstream in(s.substr(p + 2));
  std::string field;
  long utime = 0, stime = 0;
  // State is field 3; utime and stime are fields 14 and 15.
  for (int i = 3; i <= 15 && in >> field; ++i) {
    if (i == 14) utime = std::stol(field);
    if (i == 15) stime = std::stol(field);
  }
  long hz = ::sysconf(_SC_CLK_TCK);
  return std::chrono::milliseconds((utime + stime) * 1000 / hz);
}

long RSSKiB(pid_t pid) {
  std::ifstream f("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(f, line)) {
    if (line.rfind("VmRSS:", 0) == 0) return std::stol(line.substr(6));
  }
  return -1;
}

int OpenFDs(pid_t pid) {
  std::string path = "/proc/" + std::to_string(pid) + "/fd";
  DIR* d = ::opendir(path.c_str());
  if (!d) return -1;
  int n = 0;
  while (dirent* e = ::readdir(d)) {
    if (e->d_name[0] != '.') ++n;
  }
  ::closedir(d);
  return n;
}

std::string Faults(const e2e::Process& p) {
  std::string out;
  for (const std::string& s : {p.Output(), p.Error()}) {
    for (const char* bad : {"AddressSanitizer", "LeakSanitizer", "runtime error:", "\tpanic", "panic:",
                            "terminate called", "Segmentation", "stack-buffer", "heap-use-after"}) {
      if (s.find(bad) != std::string::npos) out += std::string(bad) + " ";
    }
  }
  return out;
}

}  // namespace rel
