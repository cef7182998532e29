// Stand-in for the utility library's configuration-file lookup until that lands; ReadConfText
// is the one call site to switch over.
#include "configs/conf_file.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

namespace brisend::configs {

namespace {

std::string FirstArg() {
  std::ifstream in("/proc/self/cmdline", std::ios::binary);
  std::string arg;
  std::getline(in, arg, '\0');
  return arg;
}

bool IsExecutableFile(const std::string& p) {
  struct stat st {};
  return ::stat(p.c_str(), &st) == 0 && S_ISREG(st.st_mode) && (st.st_mode & 0111) != 0;
}

std::string ExeFolder() {
  const std::string arg = FirstArg();
  if (arg.empty()) return ".";
  if (arg.find('/') != std::string::npos) {
    if (IsExecutableFile(arg)) return std::filesystem::path(arg).parent_path().string();
    return ".";
  }
  const char* env = std::getenv("PATH");
  std::string_view path = env ? env : "";
  for (;;) {
    const size_t colon = path.find(':');
    std::string dir(path.substr(0, colon));
    if (dir.empty()) dir = ".";
    if (IsExecutableFile(dir + "/" + arg)) return dir;
    if (colon == std::string_view::npos) break;
    path.remove_prefix(colon + 1);
  }
  return ".";
}

std::string ConfPath(std::string_view name) {
  if (name.size() >= 3 && (name[0] == '/' || name[1] == ':')) return std::string(name);
  std::filesystem::path folder = ExeFolder();
  if (folder.empty()) folder = ".";
  return (folder / std::filesystem::path(std::string("./") + std::string(name))).lexically_normal().string();
}

}  // namespace

std::string ReadConfText(std::string_view name) {
  const std::string p = ConfPath(name);
  std::printf("path: %s\n", p.c_str());
  std::fflush(stdout);
  std::ifstream in(p, std::ios::binary);
  if (!in) return {};
  std::ostringstream ss;
  ss << in.rdbuf();
  if (in.bad()) return {};
  return ss.str();
}

}  // namespace brisend::configs
