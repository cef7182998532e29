/*
 * Checks the finished log line and the pieces it is built from. Logger tests replace the write
 * function with one that collects text in a string, so lines pass through the level gate and the
 * formatter but never reach standard output. The time tests call the formatter directly with fixed
 * times, because the logger itself uses the current clock.
 */
#include "libs/logs/logs.h"

#include <gtest/gtest.h>

#include <regex>

namespace {

struct Caller {
  static void LogIt(const logs::Logger& l, int& line) {
    // The location is captured where the format text is converted, which is the next line. Keep
    // the two lines adjacent, or the expected number is wrong.
    line = __LINE__ + 1;
    l.Infof("x=%d", 5);
  }
};

}  // namespace

TEST(Logs, InfofLine) {
  logs::Logger l;
  std::string out;
  l.write = [&](std::string_view s) { out += s; };
  int line = 0;
  Caller::LogIt(l, line);
#if defined(__cpp_lib_source_location)
  const std::string fn = "{anonymous}::Caller::LogIt";
#else
  const std::string fn = "LogIt";  // the compiler gives the bare name only
#endif
  const std::string want_tail = "[INF] " + fn + "(" + std::to_string(line) + "): x=5\n";
  ASSERT_GE(out.size(), want_tail.size());
  EXPECT_EQ(out.substr(out.size() - want_tail.size()), want_tail) << out;
  // time padded to 26, then a blank
  EXPECT_TRUE(std::regex_search(out, std::regex(R"(^\d{4}/\d\d/\d\d \d\d:\d\d:\d\d(\.\d{0,6})? *)"))) << out;
  // With an empty prefix the padded time fills columns 0 to 25.
  EXPECT_EQ(out.find(" [INF] "), 26u) << out;
}

TEST(Logs, LevelGateAndNames) {
  logs::Logger l;
  std::string out;
  l.write = [&](std::string_view s) { out += s; };
  // Infof passes only levels above 1, so this is the highest level that still hides the line.
  l.level = logs::LOG_WARING;
  l.Infof("hidden");
  EXPECT_EQ(out, "");
  l.level = logs::LOG_TRACE;
  l.Infof("shown");
  EXPECT_NE(out.find("): shown\n"), std::string::npos);
  const std::pair<int, const char*> names[] = {{0, "ERR"}, {1, "WRN"}, {2, "INF"}, {3, "DBG"}, {4, "TRC"}, {5, "unknown"}, {-1, "unknown"}};
  for (auto [n, want] : names) EXPECT_EQ(logs::LevelName(n), want);
  EXPECT_EQ(logs::Logger::Default().level, 2);
  EXPECT_EQ(logs::Logger::Default().prefix, "");
  EXPECT_FALSE(logs::Logger::Default().savefile);
}

TEST(Logs, TimeFraction) {
  using namespace std::chrono;
  const utils::SourceLocation loc = utils::SourceLocation::current();
  // This time falls on second 20 of its minute; the cases look only at the seconds, since the hour
  // depends on the local time zone.
  const auto base = system_clock::from_time_t(1700000000);
  const std::pair<microseconds, const char*> cases[] = {{microseconds(0), ":20 "}, {microseconds(500000), ":20.5 "},
                                                        {microseconds(123450), ":20.12345 "}, {microseconds(1), ":20.000001 "}};
  for (auto [us, want] : cases) {
    const std::string line = logs::FormatLine("P:", base + us, logs::LOG_INFO, loc, "m");
    EXPECT_EQ(line.substr(0, 2), "P:");
    EXPECT_NE(line.find(want), std::string::npos) << line;
    // Two characters of prefix plus 26 of time.
    EXPECT_EQ(line.find(" [INF] "), 28u) << line;
  }
  EXPECT_EQ(logs::FunctionName("void ns::A<int, char>::f(int (*)(int))"), "ns::A<int, char>::f");
  EXPECT_EQ(logs::FunctionName("int main()"), "main");
}
