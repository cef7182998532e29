// Size-rotating log file with gzip compression and clean-up of rotated files on a
// background thread.
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <condition_variable>
#include <cstdio>
#include <filesystem>
#include <ctime>
#include <thread>

#include "internal/pkg/log/log.h"

namespace brisend::log {
namespace {

constexpr std::string_view kTimeFormatExample = "2006-01-02T15-04-05.000";

std::string RotationStamp(std::chrono::system_clock::time_point t) {
  const auto since = t.time_since_epoch();
  auto secs = std::chrono::duration_cast<std::chrono::seconds>(since);
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(since - secs).count();
  if (ms < 0) {
    ms += 1000;
    secs -= std::chrono::seconds(1);
  }
  const time_t tt = static_cast<time_t>(secs.count());
  struct tm tm {};
  gmtime_r(&tt, &tm);
  char buf[64];
  std::snprintf(buf, sizeof buf, "%04d-%02d-%02dT%02d-%02d-%02d.%03d", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday,
                tm.tm_hour, tm.tm_min, tm.tm_sec, static_cast<int>(ms));
  return buf;
}

// Parses a rotation stamp; false when the text is not one.
bool ParseStamp(std::string_view s, std::chrono::system_clock::time_point& out) {
  if (s.size() != kTimeFormatExample.size()) return false;
  for (size_t i = 0; i < s.size(); ++i) {
    const char e = kTimeFormatExample[i];
    const bool digit = s[i] >= '0' && s[i] <= '9';
    if ((e >= '0' && e <= '9') != digit) return false;
    if (!digit && s[i] != e) return false;
  }
  auto num = [&](size_t at, size_t len) {
    int v = 0;
    for (size_t i = at; i < at + len; ++i) v = v * 10 + (s[i] - '0');
    return v;
  };
  struct tm tm {};
  tm.tm_year = num(0, 4) - 1900;
  tm.tm_mon = num(5, 2) - 1;
  tm.tm_mday = num(8, 2);
  tm.tm_hour = num(11, 2);
  tm.tm_min = num(14, 2);
  tm.tm_sec = num(17, 2);
  const time_t tt = timegm(&tm);
  out = std::chrono::system_clock::from_time_t(tt) + std::chrono::milliseconds(num(20, 3));
  return true;
}

bool GzipFile(const std::string& src, const std::string& dst) {
  const int in = ::open(src.c_str(), O_RDONLY | O_CLOEXEC);
  if (in < 0) return false;
  const std::string tmp = dst + ".tmp";
  gzFile gz = gzopen(tmp.c_str(), "wb");
  if (gz == nullptr) {
    ::close(in);
    return false;
  }
  bool ok = true;
  char buf[1 << 16];
  for (;;) {
    const ssize_t r = ::read(in, buf, sizeof buf);
    if (r < 0 && errno == EINTR) continue;
    if (r < 0) {
      ok = false;
      break;
    }
    if (r == 0) break;
    if (gzwrite(gz, buf, static_cast<unsigned>(r)) != static_cast<int>(r)) {
      ok = false;
      break;
    }
  }
  ::close(in);
  if (gzclose(gz) != Z_OK) ok = false;
  if (ok && ::rename(tmp.c_str(), dst.c_str()) == 0) {
    ::unlink(src.c_str());
    return true;
  }
  ::unlink(tmp.c_str());
  return false;
}

}  // namespace

struct RotatingFile::Impl {
  std::string path, dir, base, ext;
  RotateOptions opt;
  std::mutex mu;  // file state
  int fd = -1;
  int64_t size = 0;
  std::string lastStamp;

  std::mutex millMu;
  std::condition_variable millCv;
  bool millPending = false, millBusy = false, stop = false;
  std::thread mill;

  std::chrono::system_clock::time_point Now() const { return opt.now ? opt.now() : std::chrono::system_clock::now(); }

  void OpenNew() {
    if (!dir.empty()) {
      std::error_code ec;
      std::filesystem::create_directories(dir, ec);
    }
    fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_APPEND | O_CLOEXEC, 0644);
    size = 0;
  }

  void OpenExistingOrNew(size_t writeLen) {
    struct stat st {};
    if (::stat(path.c_str(), &st) == 0) {
      if (st.st_size + static_cast<int64_t>(writeLen) <= opt.maxBytes) {
        fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
        if (fd >= 0) {
          size = st.st_size;
          return;
        }
      }
      Rotate();
      return;
    }
    OpenNew();
  }

  void Rotate() {
    if (fd >= 0) ::close(fd);
    fd = -1;
    std::string stamp = RotationStamp(Now());
    // Two rotations within one millisecond must not overwrite each other.
    std::string backup = dir + base + "-" + stamp + ext;
    struct stat st {};
    for (int k = 0; k < 1000 && (stamp == lastStamp || ::stat(backup.c_str(), &st) == 0 ||
                                 ::stat((backup + ".gz").c_str(), &st) == 0);
         ++k) {
      auto t = Now() + std::chrono::milliseconds(k + 1);
      stamp = RotationStamp(t);
      backup = dir + base + "-" + stamp + ext;
    }
    lastStamp = stamp;
    ::rename(path.c_str(), backup.c_str());
    OpenNew();
    {
      std::lock_guard<std::mutex> g(millMu);
      millPending = true;
    }
    millCv.notify_all();
  }

  struct Backup {
    std::chrono::system_clock::time_point t;
    std::string stamp;
    bool plain = false, gz = false;
  };

  void MillOnce() {
    std::vector<Backup> list;
    const std::string prefix = base + "-";
    const std::string openDir = dir.empty() ? "." : dir;
    DIR* d = ::opendir(openDir.c_str());
    if (d == nullptr) return;
    while (dirent* e = ::readdir(d)) {
      std::string_view name(e->d_name);
      if (name.size() <= prefix.size() || name.substr(0, prefix.size()) != prefix) continue;
      std::string_view rest = name.substr(prefix.size());
      bool gz = false;
      const std::string gzExt = ext + ".gz";
      if (rest.size() > gzExt.size() && rest.substr(rest.size() - gzExt.size()) == gzExt) {
        gz = true;
        rest.remove_suffix(gzExt.size());
      } else if (rest.size() > ext.size() && rest.substr(rest.size() - ext.size()) == ext) {
        rest.remove_suffix(ext.size());
      } else if (!ext.empty() || rest.size() != kTimeFormatExample.size()) {
        continue;
      }
      std::chrono::system_clock::time_point t;
      if (!ParseStamp(rest, t)) continue;
      auto it = std::find_if(list.begin(), list.end(), [&](const Backup& b) { return b.stamp == rest; });
      if (it == list.end()) {
        list.push_back(Backup{t, std::string(rest)});
        it = list.end() - 1;
      }
      (gz ? it->gz : it->plain) = true;
    }
    ::closedir(d);
    std::sort(list.begin(), list.end(), [](const Backup& a, const Backup& b) { return a.t > b.t; });
    const auto cutoff = Now() - opt.maxAge;
    for (size_t i = 0; i < list.size(); ++i) {
      const Backup& b = list[i];
      const std::string stem = dir + base + "-" + b.stamp + ext;
      const bool remove = (opt.maxBackups > 0 && i >= static_cast<size_t>(opt.maxBackups)) ||
                          (opt.maxAge.count() > 0 && b.t < cutoff);
      if (remove) {
        if (b.plain) ::unlink(stem.c_str());
        if (b.gz) ::unlink((stem + ".gz").c_str());
        continue;
      }
      if (opt.compress && b.plain) {
        if (b.gz) ::unlink((stem + ".gz").c_str());  // a half-written earlier attempt
        GzipFile(stem, stem + ".gz");
      }
    }
  }

  void MillLoop() {
    std::unique_lock<std::mutex> g(millMu);
    for (;;) {
      millCv.wait(g, [&] { return stop || millPending; });
      if (!millPending && stop) return;
      millPending = false;
      millBusy = true;
      g.unlock();
      MillOnce();
      g.lock();
      millBusy = false;
      millCv.notify_all();
    }
  }
};

RotatingFile::RotatingFile(std::string path, RotateOptions opt) : impl_(std::make_unique<Impl>()) {
  Impl& m = *impl_;
  m.path = std::move(path);
  m.opt = std::move(opt);
  const size_t slash = m.path.rfind('/');
  m.dir = slash == std::string::npos ? "" : m.path.substr(0, slash + 1);
  const std::string file = slash == std::string::npos ? m.path : m.path.substr(slash + 1);
  const size_t dot = file.rfind('.');
  if (dot == std::string::npos || dot == 0) {
    m.base = file;
  } else {
    m.base = file.substr(0, dot);
    m.ext = file.substr(dot);
  }
  m.millPending = true;  // clean up what an earlier run left behind
  m.mill = std::thread([this] { impl_->MillLoop(); });
}

RotatingFile::~RotatingFile() {
  {
    std::lock_guard<std::mutex> g(impl_->millMu);
    impl_->stop = true;
  }
  impl_->millCv.notify_all();
  impl_->mill.join();
  if (impl_->fd >= 0) ::close(impl_->fd);
}

void RotatingFile::Write(std::string_view line) {
  Impl& m = *impl_;
  std::lock_guard<std::mutex> g(m.mu);
  if (m.fd < 0) m.OpenExistingOrNew(line.size());
  else if (m.size > 0 && m.size + static_cast<int64_t>(line.size()) > m.opt.maxBytes) m.Rotate();
  if (m.fd < 0) return;  // output errors are not reported to callers
  while (!line.empty()) {
    const ssize_t w = ::write(m.fd, line.data(), line.size());
    if (w < 0) {
      if (errno == EINTR) continue;
      return;
    }
    m.size += w;
    line.remove_prefix(static_cast<size_t>(w));
  }
}

void RotatingFile::WriteBatch(std::span<const std::string_view> lines) {
  Impl& m = *impl_;
  std::lock_guard<std::mutex> g(m.mu);
  std::vector<iovec> iov;
  iov.reserve(std::min<size_t>(lines.size(), IOV_MAX));
  int64_t pending = 0;
  // Writes the lines gathered so far; a failed write drops what is left of them, as Write
  // drops the rest of its line.
  auto flush = [&] {
    size_t i = 0;
    while (i < iov.size()) {
      const ssize_t w = ::writev(m.fd, iov.data() + i, static_cast<int>(iov.size() - i));
      if (w < 0) {
        if (errno == EINTR) continue;
        break;
      }
      m.size += w;
      auto left = static_cast<size_t>(w);
      while (i < iov.size() && left >= iov[i].iov_len) left -= iov[i++].iov_len;
      if (left > 0) {
        iov[i].iov_base = static_cast<char*>(iov[i].iov_base) + left;
        iov[i].iov_len -= left;
      }
    }
    iov.clear();
    pending = 0;
  };
  for (std::string_view line : lines) {
    const auto len = static_cast<int64_t>(line.size());
    if (m.fd < 0) {
      m.OpenExistingOrNew(line.size());
    } else if (m.size + pending > 0 && m.size + pending + len > m.opt.maxBytes) {
      flush();
      m.Rotate();
    }
    if (m.fd < 0 || line.empty()) continue;  // output errors are not reported to callers
    if (iov.size() == IOV_MAX) flush();
    iov.push_back(iovec{const_cast<char*>(line.data()), line.size()});
    pending += len;
  }
  if (!iov.empty()) flush();
}

void RotatingFile::Sync() {
  std::lock_guard<std::mutex> g(impl_->mu);
  if (impl_->fd >= 0) ::fdatasync(impl_->fd);
}

void RotatingFile::WaitIdle() {
  std::unique_lock<std::mutex> g(impl_->millMu);
  impl_->millCv.wait(g, [&] { return !impl_->millPending && !impl_->millBusy; });
}

}  // namespace brisend::log
