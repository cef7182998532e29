/*
 * Tests the logger from the formatted line down to the files on disk. Most tests build their own
 * Logger over an in-memory sink, or a RotatingFile in a temporary folder, and compare exact text;
 * the ones for the package-level calls go through the default logger. Rotation tests replace the
 * clock, so file names and ages are exact. Background work has to be waited for before a result is
 * read: Sync for queued lines, WaitIdle for compression and clean-up. The sink near the end can
 * hold its writer back, which makes a full queue reproducible.
 */
#include "internal/pkg/log/log.h"

#include <gtest/gtest.h>
#include <zlib.h>

#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <regex>
#include <set>
#include <thread>

namespace log = brisend::log;
namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

// A sink that keeps lines.
struct Lines : log::Sink {
  // Has no lock of its own, so it suits only loggers that run without a queue. There the logger's
  // mutex serialises Write, and the test reads the lines after the logging threads have ended.
  std::vector<std::string> lines;
  void Write(std::string_view l) override { lines.emplace_back(l); }
};

std::string ReadFile(const fs::path& p) {
  std::ifstream f(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(f), {});
}

// gzread returns 0 at the end and a negative number on an error, and both end the loop. A damaged
// file thus gives shortened text, which then fails the caller's comparison.
std::string Gunzip(const fs::path& p) {
  gzFile g = gzopen(p.c_str(), "rb");
  if (!g) return "<unreadable>";
  std::string out;
  char buf[4096];
  int n;
  while ((n = gzread(g, buf, sizeof buf)) > 0) out.append(buf, static_cast<size_t>(n));
  gzclose(g);
  return out;
}

// A fresh folder per test, removed with everything in it. Declare it before a logger or
// RotatingFile that writes there: locals are destroyed in reverse order, so the file is closed
// before the folder goes.
class TempDir {
 public:
  TempDir() {
    // mkdtemp overwrites the six X characters in place, so the template has to be a writable
    // string and not a literal.
    std::string t = (fs::temp_directory_path() / "brisend_log_XXXXXX").string();
    path_ = mkdtemp(t.data());
  }
  ~TempDir() { fs::remove_all(path_); }
  const fs::path& path() const { return path_; }

 private:
  fs::path path_;
};

// The set sorts by name. BatchWritesRotateWhereSingleWritesDo relies on that to read rotated files
// oldest first, because the fixed-width time stamps sort in time order.
std::set<std::string> Names(const fs::path& dir) {
  std::set<std::string> out;
  for (auto& e : fs::directory_iterator(dir)) out.insert(e.path().filename().string());
  return out;
}

}  // namespace

TEST(Log, LineLayout) {
  const auto t = std::chrono::system_clock::from_time_t(1700000000) + 7ms;  // 2023-11-14T22:13:20Z
  const utils::SourceLocation loc = utils::SourceLocation::current();
  // Taken from the captured location, so the expected text follows when lines are added above.
  const std::string line = std::to_string(loc.line());
  struct Case {
    const char* tz;
    std::vector<log::Field> fields;
    std::string want;
  };
  const Case cases[] = {
      {"UTC0", {}, "2023-11-14T22:13:20.007Z\tINFO\tlog/log_test.cpp:" + line + "\tmsg\n"},
      {"CST-8", {{"rid", 5}, {"guid", "x"}},
       "2023-11-15T06:13:20.007+0800\tINFO\tlog/log_test.cpp:" + line + "\tmsg\t{\"rid\":5,\"guid\":\"x\"}\n"},
      {"XYZ+5:30", {{"err", utils::Error("a \"b\"\n")}, {"dur", 1500ms}, {"ok", true}, {"f", 0.5}, {"u", uint64_t{7}}},
       "2023-11-14T16:43:20.007-0530\tINFO\tlog/log_test.cpp:" + line +
           "\tmsg\t{\"err\":\"a \\\"b\\\"\\n\",\"dur\":1500000000,\"ok\":true,\"f\":0.5,\"u\":7}\n"},
      {"UTC0", {{"bad", std::string("\x01\xff", 2)}, {"e", utils::Error()}},
       "2023-11-14T22:13:20.007Z\tINFO\tlog/log_test.cpp:" + line + "\tmsg\t{\"bad\":\"\\u0001\\ufffd\",\"e\":\"\"}\n"},
  };
  const char* old = std::getenv("TZ");
  // Copied before the loop, because setenv may invalidate the text getenv returned. Afterwards the
  // old pointer serves only to tell an unset TZ from a set one.
  const std::string saved = old ? old : "";
  for (const auto& c : cases) {
    ::setenv("TZ", c.tz, 1);
    ::tzset();
    EXPECT_EQ(log::FormatLine(t, log::Level::Info, loc, "msg", c.fields.data(), c.fields.size()), c.want);
  }
  if (old) ::setenv("TZ", saved.c_str(), 1);
  else ::unsetenv("TZ");
  ::tzset();
}

TEST(Log, LevelParsing) {
  const std::pair<const char*, log::Level> good[] = {
      {"", log::Level::Info},        {"debug", log::Level::Debug}, {"INFO", log::Level::Info},
      {"Warn", log::Level::Warn},    {"error", log::Level::Error}, {"dpanic", log::Level::DPanic},
      {"PANIC", log::Level::Panic},  {"fatal", log::Level::Fatal},
  };
  for (auto [name, lv] : good) {
    auto r = log::ParseLevel(name);
    ASSERT_TRUE(r.ok()) << name;
    EXPECT_EQ(*r, lv) << name;
  }
  // Names must match in full: no longer alias, no prefix and no trimming of blanks.
  for (const char* bad : {"warning", "inf", " info", "trace"}) {
    auto r = log::ParseLevel(bad);
    ASSERT_FALSE(r.ok()) << bad;
    EXPECT_EQ(r.error().Text(), std::string("unrecognized level: \"") + bad + "\"");
  }
  EXPECT_EQ(log::LevelName(log::Level::DPanic), "DPANIC");
}

TEST(Log, LevelGateAndSwitch) {
  auto sink = std::make_shared<Lines>();
  log::Logger lg(sink, log::Level::Info);
  const utils::SourceLocation here = utils::SourceLocation::current();
  // An empty file name leaves the sink given to the constructor in place, so this first Init only
  // sets the level.
  EXPECT_TRUE(lg.Init("", "warn").Failed() == false);
  lg.Log(log::Level::Info, "no", {}, here);
  lg.Log(log::Level::Warn, "yes", {}, here);
  EXPECT_EQ(lg.Init("", "bogus").Text(), "unrecognized level: \"bogus\"");
  EXPECT_EQ(lg.GetLevel(), log::Level::Warn);  // unchanged
  lg.SetLevel("nonsense");
  EXPECT_EQ(lg.GetLevel(), log::Level::Warn);
  lg.SetLevel("DEBUG");
  lg.Log(log::Level::Debug, "dbg", {}, here);
  lg.Log(log::Level::Fatal, "fatal", {}, here);
  // "no" was below warn, which leaves "yes", "dbg" and "fatal". Reaching this point also shows
  // that logging at Fatal returns to the caller.
  ASSERT_EQ(sink->lines.size(), 3u);
  EXPECT_GT(std::count(sink->lines[2].begin(), sink->lines[2].end(), '\n'), 1) << "stack trace follows";
  EXPECT_NE(sink->lines[0].find("\tWARN\t"), std::string::npos);
  EXPECT_NE(sink->lines[1].find("\tDEBUG\t"), std::string::npos);
}

TEST(Log, PackageCallsReportTheirCaller) {
  // Diverts the default logger's lines for the length of the test. The level is changed several
  // times below, and DefaultLoggerWorksBeforeInit needs the default logger at info when it runs in
  // the same process.
  log::Capture cap;
  log::SetLevel("warn");
  log::Info("hidden");
  log::SInfof("hidden %d", 1);
  log::SInfo("hidden");
  // Line numbers are checked relative to this one: Warn is at line, SWarnf at line + 1 and SDebug
  // at line + 4. Nothing, not even a comment, may be inserted between here and the SDebug call
  // without adjusting those offsets.
  const int line = __LINE__ + 1;
  log::Warn("shown", {{"k", "v"}});
  log::SWarnf("n=%d s=%q", 3, "x");
  log::SErrorf("load config: %v", "{}");
  log::SetLevel("debug");
  log::SDebug("a", 1, 2, "b");
  log::SInfo(1, 2);
  log::Debug("d");
  const int n = 3;
  const std::string word = "w";
  log::SInfo(n);  // a lone variable is a call, not a declaration
  log::SInfo(word, n, utils::Error("e"));
  const auto lines = cap.Lines();
  // The three calls below warn are absent, and the eight after them appear in call order, which
  // the fixed indexes rely on.
  ASSERT_EQ(lines.size(), 8u) << cap.Text();
  EXPECT_TRUE(lines[6].ends_with("\t3")) << lines[6];
  // No blank follows "w" because it is a text; 3 and the error are both non-texts, so a blank
  // separates them.
  EXPECT_TRUE(lines[7].ends_with("\tw3 e")) << lines[7];
  const std::string where = "\tlog/log_test.cpp:" + std::to_string(line) + "\t";
  EXPECT_NE(lines[0].find("\tWARN" + where + "shown\t{\"k\":\"v\"}"), std::string::npos) << lines[0];
  EXPECT_NE(lines[1].find("\tWARN\tlog/log_test.cpp:" + std::to_string(line + 1) + "\tn=3 s=\"x\""), std::string::npos)
      << lines[1];
  // Captured lines come without their line feed, so ends_with can test the last character of the
  // message.
  EXPECT_TRUE(lines[1].ends_with("\"x\"")) << "no fields: the line ends after the message";
  EXPECT_NE(lines[2].find("\tERROR\t"), std::string::npos);
  EXPECT_NE(lines[3].find("\tDEBUG\tlog/log_test.cpp:" + std::to_string(line + 4) + "\ta1 2b"), std::string::npos)
      << lines[3];
  EXPECT_TRUE(lines[4].ends_with("\t1 2")) << lines[4];
  EXPECT_TRUE(std::regex_search(lines[5], std::regex(R"(^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}(Z|[+-]\d{4})\tDEBUG\t)")))
      << lines[5];
}

TEST(Log, InitTwiceKeepsFirstOutput) {
  TempDir d;
  const auto first = d.path() / "sub" / "a.log";  // its folder is made
  const auto second = d.path() / "b.log";
  log::Logger lg;
  // An utils::Error converts to true when it holds a failure, hence ASSERT_FALSE for success.
  ASSERT_FALSE(lg.Init(first.string(), "info"));
  ASSERT_FALSE(lg.Init(second.string(), "debug"));
  lg.Log(log::Level::Debug, "to first", {}, utils::SourceLocation::current());
  // After Init a writer thread does the output, so without this wait the file could still be empty
  // when it is read.
  lg.Sync();
  EXPECT_NE(ReadFile(first).find("\tto first\n"), std::string::npos);
  EXPECT_FALSE(fs::exists(second));
}

TEST(Log, RotationCompressesAndPrunes) {
  TempDir d;
  const auto active = d.path() / "svc.log";
  auto now = std::chrono::system_clock::from_time_t(1700000000);  // 2023-11-14T22:13:20Z
  // An old rotated file (8 days) and an unrelated file that must survive.
  std::ofstream(d.path() / "svc-2023-11-06T22-13-20.000.log.gz") << "old";
  std::ofstream(d.path() / "other.txt") << "keep";
  log::RotateOptions opt;
  // Each line is 42 bytes, so one fits and a second would make 84. Every write after the first
  // therefore rotates, and the rotated file holds exactly the previous line.
  opt.maxBytes = 64;
  // Reads the local variable by reference, so moving now moves the writer's clock. WaitIdle comes
  // before each move, so no background work is pending when the time changes.
  opt.now = [&] { return now; };
  {
    log::RotatingFile f(active.string(), opt);
    const std::string line(40, 'a');
    f.Write(line + "1\n");  // 42 bytes
    f.Write(line + "2\n");  // would pass 64: rotates first
    f.WaitIdle();
    auto names = Names(d.path());
    // The first rotation already removes the planted file, which is 8 days old against a limit of
    // 7, and leaves names of another pattern alone.
    EXPECT_EQ(names, (std::set<std::string>{"svc.log", "other.txt", "svc-2023-11-14T22-13-20.000.log.gz"}));
    EXPECT_EQ(Gunzip(d.path() / "svc-2023-11-14T22-13-20.000.log.gz"), line + "1\n");
    EXPECT_EQ(ReadFile(active), line + "2\n");
    for (int i = 3; i <= 6; ++i) {
      now += 1h;
      f.Write(line + std::to_string(i) + "\n");
      f.WaitIdle();
    }
    names = Names(d.path());
    EXPECT_EQ(names, (std::set<std::string>{"svc.log", "other.txt", "svc-2023-11-15T00-13-20.000.log.gz",
                                            "svc-2023-11-15T01-13-20.000.log.gz", "svc-2023-11-15T02-13-20.000.log.gz"}))
        << "at most 3 rotated files, newest kept";
    EXPECT_EQ(Gunzip(d.path() / "svc-2023-11-15T02-13-20.000.log.gz"), line + "5\n");
    EXPECT_EQ(ReadFile(active), line + "6\n");
    // Age limit: once the clock moves 7 days on, the next rotation drops every older file.
    now += 24h * 7 + 2h;
    f.Write(line + "7\n");
    f.WaitIdle();
    EXPECT_EQ(Names(d.path()), (std::set<std::string>{"svc.log", "other.txt", "svc-2023-11-22T04-13-20.000.log.gz"}));
  }
  // Reopening appends while the file has room, and a line larger than the limit is still
  // written whole.
  log::RotatingFile again(active.string(), opt);
  again.Write(std::string(100, 'b') + "\n");
  again.WaitIdle();
  EXPECT_EQ(ReadFile(active), std::string(100, 'b') + "\n");
}

TEST(Log, RotationsWithinOneMillisecondKeepBoth) {
  TempDir d;
  const auto now = std::chrono::system_clock::from_time_t(1700000000);
  log::RotateOptions opt;
  opt.maxBytes = 10;
  opt.maxBackups = 0;  // keep all
  opt.now = [&] { return now; };
  log::RotatingFile f((d.path() / "x.log").string(), opt);
  // Each line is 11 bytes against a limit of 10. The first goes into the empty file without a
  // rotation and the next three rotate once each, all at the same clock time, so the names have to
  // be made distinct.
  for (int i = 0; i < 4; ++i) f.Write("0123456789\n");
  f.WaitIdle();
  EXPECT_EQ(Names(d.path()).size(), 4u);  // active + 3 distinct rotated names
}

TEST(Log, BatchWritesRotateWhereSingleWritesDo) {
  // Lines of several lengths, some alone larger than the limit: the files written in batches
  // hold exactly what line-by-line writes leave, rotation by rotation.
  std::vector<std::string> lines;
  // Lengths step through 0 to 44 before the line feed, for example 42 at i = 6 and 4 at i = 7, so
  // rotations fall at irregular places. The changing letter makes a misplaced line visible.
  for (int i = 0; i < 60; ++i) lines.push_back(std::string(static_cast<size_t>(i * 7 % 45), 'a' + i % 26) + "\n");
  // Writes the same lines in a fresh folder either way and returns only file contents. Names are
  // left out of the comparison, so the two ways need not read the clock equally often.
  auto run = [&](bool batched) {
    TempDir d;
    auto now = std::chrono::system_clock::from_time_t(1700000000);
    log::RotateOptions opt;
    opt.maxBytes = 64;
    opt.maxBackups = 0;
    // Rotated files stay plain text, so ReadFile can read them directly.
    opt.compress = false;
    opt.now = [&] {
      now += 1ms;  // a distinct name per rotation
      return now;
    };
    {
      log::RotatingFile f((d.path() / "b.log").string(), opt);
      std::vector<std::string_view> views(lines.begin(), lines.end());
      if (batched) {
        // Two unequal batches, so the size reached by the first has to carry over into the second.
        f.WriteBatch(std::span<const std::string_view>(views).first(25));
        f.WriteBatch(std::span<const std::string_view>(views).subspan(25));
      } else {
        for (auto v : views) f.Write(v);
      }
      f.WaitIdle();
    }
    std::vector<std::string> files;  // contents, oldest file first, the active one last
    for (const auto& n : Names(d.path()))
      if (n != "b.log") files.push_back(ReadFile(d.path() / n));
    files.push_back(ReadFile(d.path() / "b.log"));
    return files;
  };
  const auto single = run(false);
  // Guards against an empty comparison: with few rotations the two ways could agree without
  // proving anything.
  EXPECT_GT(single.size(), 10u);
  EXPECT_EQ(run(true), single);
}

TEST(Log, ConcurrentWritesStayWholeLines) {
  auto sink = std::make_shared<Lines>();
  // This constructor starts no queue, so each line is written by the thread that logs it. All 800
  // are in the sink once the threads are joined, without a Sync.
  log::Logger lg(sink, log::Level::Info);
  std::vector<std::thread> ts;
  for (int t = 0; t < 4; ++t)
    ts.emplace_back([&, t] {
      for (int i = 0; i < 200; ++i) lg.Log(log::Level::Info, "m", {{"t", t}, {"i", i}}, utils::SourceLocation::current());
    });
  for (auto& t : ts) t.join();
  ASSERT_EQ(sink->lines.size(), 800u);
  // The first line feed must also be the last character, which rules out two entries mixed or
  // joined in one write.
  for (const auto& l : sink->lines) EXPECT_TRUE(l.ends_with("}\n") && l.find('\n') == l.size() - 1);
}

TEST(Log, Redaction) {
  const std::pair<std::string, std::string> urls[] = {
      {"https://u:p@api.example.com:8443/a/b?token=1&x=2#frag", "https://api.example.com:8443/a/b"},
      {"http://h/path", "http://h/path"},
      {"http://h?sig=1", "http://h"},
      {"/relative?code=1", "/relative"},
      {"https://user@h", "https://h"},
  };
  for (const auto& [in, want] : urls) EXPECT_EQ(log::RedactURL(in), want);
  // A name ending in "code" is not enough: sms_code is masked and errcode is kept. Empty parts and
  // a name without a value pass through unchanged.
  EXPECT_EQ(log::RedactKV("a=1&password=x&sms_code=1234&errcode=5&AccessToken=t&sign=s&&k"),
            "a=1&password=***&sms_code=***&errcode=5&AccessToken=***&sign=***&&k");
  // Members come back sorted by name, so the expected text is in a different order from the input.
  EXPECT_EQ(log::RedactJSON(R"({"user":"u","pwd":"p","nested":{"app_secret":"s","list":[{"token":"t"}]},"code":"1"})"),
            R"({"code":"***","nested":{"app_secret":"***","list":[{"token":"***"}]},"pwd":"***","user":"u"})");
  EXPECT_EQ(log::RedactJSON("not json"), "<non-json body of 8 bytes>");
  auto m = log::RedactMap({{"nickname", "n"}, {"session_key", "k"}});
  EXPECT_EQ(m["nickname"], "n");
  EXPECT_EQ(m["session_key"], "***");
  for (const char* n : {"Password", "passwd", "client_secret", "signature", "appkey", "ticket", "verify_code"})
    EXPECT_TRUE(log::IsSecretName(n)) << n;
  for (const char* n : {"nickname", "rid", "status_code", "errcode", "uid"}) EXPECT_FALSE(log::IsSecretName(n)) << n;
}

// A masked value ends at "&", a blank, a comma or a closing bracket, and that character is kept.
// An empty value gets no stars, and "://" without http or https before it does not count as a URL.
TEST(Log, RedactTextOfErrors) {
  struct Case {
    const char* in;
    const char* out;
  } cases[] = {
      {"get WxUserInfo failed, url: https://api.x/sns?access_token=T&openid=o, error: eof",
       "get WxUserInfo failed, url: https://api.x/sns, error: eof"},
      {"post \"http://u:p@h:8/a/b?k=v#f\": timeout", "post \"http://h:8/a/b\": timeout"},
      {"bad reply token=abc&uid=7 sign=zz, appkey=K1)", "bad reply token=***&uid=7 sign=***, appkey=***)"},
      {"code: 5, errcode=40029", "code: 5, errcode=40029"},
      {"no url here = fine", "no url here = fine"},
      {"://x?y=1", "://x?y=1"},
      {"token=", "token="},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(log::RedactText(c.in), c.out) << c.in;
}

TEST(Log, DefaultLoggerWorksBeforeInit) {
  // Redirects file descriptor 1 itself, so it also catches output that bypasses std::cout. No Sync
  // is needed, since before Init the calling thread writes the line.
  testing::internal::CaptureStdout();
  log::Info("before init");
  log::Debug("not at info");
  const std::string out = testing::internal::GetCapturedStdout();
  EXPECT_NE(out.find("\tINFO\t"), std::string::npos);
  EXPECT_EQ(out.find("not at info"), std::string::npos);
}

namespace {

// A thread-safe sink whose writes can be held back until released.
struct GatedLines : log::Sink {
  std::mutex mu;
  // Shared by two different waits, the held writer's and WaitInWrite's, so it is signalled with
  // notify_all; waking just one could pick the wrong waiter.
  std::condition_variable cv;
  bool open = true;
  // Counts the Write calls begun so far and never goes down, so WaitInWrite returns at once after
  // any earlier write.
  int inWrite = 0;
  std::vector<std::string> lines;
  // The entry is announced before the gate is checked, so a test can learn that the writer is
  // stuck. Waiting releases mu, which lets Release and Snapshot run meanwhile; the line is stored
  // only once the gate is open.
  void Write(std::string_view l) override {
    std::unique_lock<std::mutex> g(mu);
    ++inWrite;
    cv.notify_all();
    cv.wait(g, [&] { return open; });
    lines.emplace_back(l);
  }
  // Stops writes that reach the gate from now on. Nobody has to be woken, since closing it lets no
  // waiter proceed.
  void Hold() {
    std::lock_guard<std::mutex> g(mu);
    open = false;
  }
  void WaitInWrite() {
    std::unique_lock<std::mutex> g(mu);
    cv.wait(g, [&] { return inWrite > 0; });
  }
  void Release() {
    std::lock_guard<std::mutex> g(mu);
    open = true;
    cv.notify_all();
  }
  std::vector<std::string> Snapshot() {
    std::lock_guard<std::mutex> g(mu);
    return lines;
  }
};

}  // namespace

TEST(Log, QueuedLinesArriveWholeAndInOrder) {
  auto sink = std::make_shared<GatedLines>();
  auto other = std::make_shared<GatedLines>();
  {
    // Room for 1024 lines is more than the 800 logged, so nothing can be dropped however late the
    // writer runs.
    log::Logger lg(sink, log::Level::Info, 1024);
    std::vector<std::thread> ts;
    for (int t = 0; t < 4; ++t)
      ts.emplace_back([&, t] {
        for (int i = 0; i < 200; ++i) lg.Log(log::Level::Info, "m", {{"t", t}, {"i", i}}, utils::SourceLocation::current());
      });
    for (auto& t : ts) t.join();
    lg.Sync();
    const auto lines = sink->Snapshot();
    ASSERT_EQ(lines.size(), 800u) << "Sync waits for every queued line";
    // The next expected i for each thread. Lines of different threads may interleave freely, but
    // each thread's own must count up from 0 without a gap.
    int next[4] = {0, 0, 0, 0};
    for (const auto& l : lines) {
      ASSERT_TRUE(l.ends_with("}\n") && l.find('\n') == l.size() - 1) << l;
      const std::smatch m = [&] {
        std::smatch r;
        std::regex_search(l, r, std::regex(R"(\{"t":(\d),"i":(\d+)\})"));
        return r;
      }();
      // The whole match plus two groups; a failed search gives size 0 and stops here before stoi
      // sees an empty text.
      ASSERT_EQ(m.size(), 3u) << l;
      const int t = std::stoi(m[1].str());
      EXPECT_EQ(std::stoi(m[2].str()), next[t]++) << "one thread's lines keep their order";
    }
    EXPECT_EQ(lg.Dropped(), 0u);
    // Lines logged before a change of output go to the previous output.
    lg.Log(log::Level::Info, "before", {}, utils::SourceLocation::current());
    lg.SetSink(other);
    lg.Log(log::Level::Info, "after", {}, utils::SourceLocation::current());
    // Read without a Sync: SetSink itself has to write out "before" to the old output before it
    // returns.
    ASSERT_EQ(sink->Snapshot().size(), 801u);
    EXPECT_TRUE(sink->Snapshot().back().ends_with("\tbefore\n"));
    for (int i = 0; i < 50; ++i) lg.Log(log::Level::Info, "at stop", {}, utils::SourceLocation::current());
  }
  // Destroying the logger (a normal stop) writes out what is still queued.
  const auto rest = other->Snapshot();
  ASSERT_EQ(rest.size(), 51u);
  EXPECT_TRUE(rest.front().ends_with("\tafter\n"));
  EXPECT_TRUE(rest.back().ends_with("\tat stop\n"));
}

TEST(Log, FullQueueDropsCountsAndWarnsOnceWithoutBlocking) {
  auto sink = std::make_shared<GatedLines>();
  // Declared after the sink and with a ring of 8, small enough to overflow while the writer is
  // held.
  log::Logger lg(sink, log::Level::Info, 8);
  sink->Hold();
  lg.Log(log::Level::Info, "first", {}, utils::SourceLocation::current());
  // Without this wait the writer might not have taken "first" yet, and that line could still
  // occupy a place in the ring.
  sink->WaitInWrite();  // the writer is stuck on the first line
  constexpr int kMore = 100;
  for (int i = 0; i < kMore; ++i) lg.Log(log::Level::Info, "more", {{"i", i}}, utils::SourceLocation::current());
  const uint64_t dropped = lg.Dropped();
  // EXPECT, not ASSERT: leaving the test here would destroy the logger with the gate still shut,
  // and its stop waits for the queued lines to be written.
  EXPECT_GE(dropped, static_cast<uint64_t>(kMore - 8)) << "the ring holds 8 lines";
  EXPECT_LT(dropped, static_cast<uint64_t>(kMore));
  sink->Release();
  lg.Sync();
  const auto lines = sink->Snapshot();
  size_t kept = 0, warnings = 0;
  for (const auto& l : lines) {
    if (l.find("\tmore\t") != std::string::npos) ++kept;
    if (l.find("\tWARN\t") != std::string::npos) {
      ++warnings;
      EXPECT_NE(l.find("log queue full, lines dropped\t{\"dropped\":" + std::to_string(dropped) + ",\"total\":" +
                       std::to_string(dropped) + "}"),
                std::string::npos)
          << l;
    }
  }
  // Every line is either written or counted as dropped, so nothing is lost silently.
  EXPECT_EQ(kept + dropped, static_cast<uint64_t>(kMore));
  EXPECT_EQ(warnings, 1u);
  EXPECT_TRUE(lines.front().ends_with("\tfirst\n"));
  // Unchanged after catching up, so the warning itself did not add to the count.
  EXPECT_EQ(lg.Dropped(), dropped);
  // Once caught up, lines flow again.
  lg.Log(log::Level::Info, "again", {}, utils::SourceLocation::current());
  lg.Sync();
  EXPECT_TRUE(sink->Snapshot().back().ends_with("\tagain\n"));
}
