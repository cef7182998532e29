// Executable-folder lookup, configuration files and the host's hardware address.
#include "libs/utils/files.h"
#include "libs/utils/stdout_line.h"

#include <ifaddrs.h>
#include <linux/if_packet.h>
#include <net/if.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <mutex>
#include <sstream>

namespace utils {
namespace {

std::mutex g_argvMu;
bool g_argvSet = false;
std::optional<std::string> g_argv0;

bool IsExecutableFile(const std::string& p) {
  struct stat st {};
  if (::stat(p.c_str(), &st) != 0) return false;
  if (!S_ISREG(st.st_mode)) return false;
  return (st.st_mode & 0111) != 0;
}

std::string JoinPath(std::string_view a, std::string_view b) {
  std::string s(a);
  if (!s.empty() && !b.empty()) s += '/';
  s += b;
  return CleanPath(s);
}

std::string DirOf(std::string_view p) {
  const size_t slash = p.rfind('/');
  if (slash == std::string_view::npos) return ".";
  return CleanPath(p.substr(0, slash + 1));
}

std::string WorkingDir() {
  char buf[4096];
  if (::getcwd(buf, sizeof buf) != nullptr) return buf;
  return ".";
}

std::string ExeFolder() {
  const auto a = Argv0();
  if (!a || a->empty()) return WorkingDir();
  const char* path = std::getenv("PATH");
  auto f = FindExecutableFolder(*a, path ? path : "");
  return f ? *f : WorkingDir();
}

}  // namespace

std::string CleanPath(std::string_view p) {
  if (p.empty()) return ".";
  const bool rooted = p[0] == '/';
  std::vector<std::string_view> parts;
  size_t i = 0;
  while (i < p.size()) {
    size_t j = p.find('/', i);
    if (j == std::string_view::npos) j = p.size();
    const std::string_view e = p.substr(i, j - i);
    i = j + 1;
    if (e.empty() || e == ".") continue;
    if (e == "..") {
      if (!parts.empty() && parts.back() != "..") parts.pop_back();
      else if (!rooted) parts.push_back(e);
      continue;
    }
    parts.push_back(e);
  }
  std::string out = rooted ? "/" : "";
  for (size_t k = 0; k < parts.size(); ++k) {
    if (k) out += '/';
    out += parts[k];
  }
  if (out.empty()) return ".";
  return out;
}

std::optional<std::string> FindExecutableFolder(std::string_view argv0, std::string_view pathEnv) {
  if (argv0.empty()) return std::nullopt;
  if (argv0.find('/') != std::string_view::npos) {
    if (IsExecutableFile(std::string(argv0))) return DirOf(argv0);
    return std::nullopt;
  }
  size_t i = 0;
  while (i <= pathEnv.size()) {
    size_t j = pathEnv.find(':', i);
    if (j == std::string_view::npos) j = pathEnv.size();
    std::string_view dir = pathEnv.substr(i, j - i);
    i = j + 1;
    if (dir.empty()) dir = ".";
    const std::string candidate = JoinPath(dir, argv0);
    if (IsExecutableFile(candidate)) return DirOf(candidate);
  }
  return std::nullopt;
}

std::optional<std::string> Argv0() {
  {
    std::lock_guard<std::mutex> g(g_argvMu);
    if (g_argvSet) return g_argv0;
  }
  std::ifstream f("/proc/self/cmdline", std::ios::binary);
  std::string first;
  if (!f || !std::getline(f, first, '\0') || first.empty()) return std::nullopt;
  return first;
}

void SetArgv0(std::optional<std::string> argv0) {
  std::lock_guard<std::mutex> g(g_argvMu);
  g_argvSet = true;
  g_argv0 = std::move(argv0);
}

std::string GetFilePathBaseExe(std::string_view name) {
  if (name.size() > 2 && (name[0] == '/' || name[1] == ':')) return std::string(name);
  return JoinPath(ExeFolder(), name);
}

std::string GetConfPath(std::string_view name) {
  if (name.size() >= 3 && (name[0] == '/' || name[1] == ':')) return std::string(name);
  return GetFilePathBaseExe("./" + std::string(name));
}

std::string ReadTextFile(std::string_view path) {
  const std::string line = "path: " + std::string(path) + "\n";
  StdoutLine(line);
  std::ifstream f{std::string(path), std::ios::binary};
  if (!f) return {};
  std::ostringstream ss;
  ss << f.rdbuf();
  if (f.bad()) return {};
  return ss.str();
}

std::string ReadConfFile(std::string_view name) { return ReadTextFile(GetConfPath(name)); }

Result<std::vector<uint8_t>> GetLocalMacAddr() {
  struct if_nameindex* names = if_nameindex();
  if (names == nullptr) return Error(std::string("list network interfaces: ") + std::strerror(errno));
  if (names[0].if_index == 0) {
    if_freenameindex(names);
    return std::vector<uint8_t>{};
  }
  // The system lists interfaces by index; the first is the lowest.
  unsigned first = names[0].if_index;
  for (auto* p = names; p->if_index != 0; ++p) first = std::min(first, p->if_index);
  if_freenameindex(names);
  std::vector<uint8_t> mac;
  struct ifaddrs* ifa = nullptr;
  if (getifaddrs(&ifa) != 0) return Error(std::string("list network interfaces: ") + std::strerror(errno));
  for (auto* p = ifa; p != nullptr; p = p->ifa_next) {
    if (p->ifa_addr == nullptr || p->ifa_addr->sa_family != AF_PACKET) continue;
    const auto* ll = reinterpret_cast<const sockaddr_ll*>(p->ifa_addr);
    if (static_cast<unsigned>(ll->sll_ifindex) != first) continue;
    bool nonzero = false;
    for (int k = 0; k < ll->sll_halen && k < 8; ++k) nonzero = nonzero || ll->sll_addr[k] != 0;
    if (nonzero) mac.assign(ll->sll_addr, ll->sll_addr + std::min<int>(ll->sll_halen, 8));
    break;
  }
  freeifaddrs(ifa);
  return mac;
}

}  // namespace utils
