#include "libs/utils/files.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

namespace fs = std::filesystem;

namespace {

// A scratch folder below the working directory (so relative paths can be tested without
// changing directory), removed at the end.
class ExeDir : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "utils_files_XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    rel_ = tmpl;
    fs::create_directories(rel_ + "/bin");
    fs::create_directories(rel_ + "/other");
    MakeFile(rel_ + "/bin/probe-exe", 0755);
    MakeFile(rel_ + "/other/probe-exe", 0644);  // not executable: skipped by the search
    MakeFile(rel_ + "/bin/conf.yaml", 0644, "k: v\n");
    abs_ = fs::absolute(rel_).string();
  }
  void TearDown() override {
    utils::SetArgv0(std::nullopt);
    fs::remove_all(rel_);
  }
  static void MakeFile(const std::string& p, mode_t mode, const std::string& body = "#!/bin/sh\n") {
    std::ofstream(p) << body;
    ::chmod(p.c_str(), mode);
  }
  std::string rel_, abs_;
};

}  // namespace

TEST(Files, CleanPath) {
  const std::pair<const char*, const char*> cases[] = {
      {"", "."}, {"a//b/./c/..", "a/b"}, {"/../x", "/x"}, {"../a/../..", "../.."}, {"./brisend.yaml", "brisend.yaml"},
      {"/opt/svc/bin/./brisend.yaml", "/opt/svc/bin/brisend.yaml"}, {"/", "/"},
  };
  for (auto [in, want] : cases) EXPECT_EQ(utils::CleanPath(in), want) << in;
}

TEST_F(ExeDir, SearchAlongPath) {
  const std::string path = "/nonexistent:" + abs_ + "/other:" + abs_ + "/bin";
  EXPECT_EQ(utils::FindExecutableFolder("probe-exe", path), abs_ + "/bin");
  EXPECT_EQ(utils::FindExecutableFolder("probe-exe", "/nonexistent:" + abs_ + "/other"), std::nullopt);
  EXPECT_EQ(utils::FindExecutableFolder(rel_ + "/bin/probe-exe", ""), rel_ + "/bin");  // with "/": used as given
  EXPECT_EQ(utils::FindExecutableFolder(rel_ + "/other/probe-exe", path), std::nullopt);
  EXPECT_EQ(utils::FindExecutableFolder("./" + rel_ + "/bin/probe-exe", ""), rel_ + "/bin");
  EXPECT_EQ(utils::FindExecutableFolder("", path), std::nullopt);
}

TEST_F(ExeDir, EmptyPathEntryIsWorkingDirectory) {
  const std::string name = rel_ + "-exe";
  MakeFile(name, 0755);
  EXPECT_EQ(utils::FindExecutableFolder(name, "/nonexistent::/also-not"), ".");
  utils::SetArgv0(name);
  ::setenv("PATH", "/nonexistent:", 1);
  EXPECT_EQ(utils::GetConfPath("x.yaml"), "x.yaml");
  fs::remove(name);
}

TEST_F(ExeDir, ConfPathBesideExecutable) {
  ::setenv("PATH", ("/nonexistent:" + abs_ + "/bin").c_str(), 1);
  utils::SetArgv0("probe-exe");
  EXPECT_EQ(utils::GetConfPath("conf.yaml"), abs_ + "/bin/conf.yaml");
  EXPECT_EQ(utils::GetFilePathBaseExe("../x"), abs_ + "/x");
  EXPECT_EQ(utils::GetConfPath("/etc/brisend.yaml"), "/etc/brisend.yaml");
  EXPECT_EQ(utils::GetConfPath("C:x"), "C:x");
  EXPECT_EQ(utils::GetConfPath("/a"), abs_ + "/bin/a");  // short names always resolve beside it
  EXPECT_EQ(utils::GetFilePathBaseExe("/a"), abs_ + "/bin/a");
  EXPECT_EQ(utils::GetFilePathBaseExe("/ab"), "/ab");

  utils::SetArgv0(rel_ + "/bin/probe-exe");  // started by a relative path: stays relative
  EXPECT_EQ(utils::GetConfPath("conf.yaml"), rel_ + "/bin/conf.yaml");
  utils::SetArgv0(abs_ + "/bin/probe-exe");
  EXPECT_EQ(utils::GetConfPath("conf.yaml"), abs_ + "/bin/conf.yaml");

  utils::SetArgv0("no-such-exe-anywhere");  // search fails: the working directory
  EXPECT_EQ(utils::GetConfPath("conf.yaml"), fs::current_path().string() + "/conf.yaml");
  utils::SetArgv0(std::nullopt);  // no first argument at all
  EXPECT_EQ(utils::GetConfPath("conf.yaml"), fs::current_path().string() + "/conf.yaml");
}

TEST_F(ExeDir, ReadConfFile) {
  ::setenv("PATH", (abs_ + "/bin").c_str(), 1);
  utils::SetArgv0("probe-exe");
  testing::internal::CaptureStdout();
  const std::string body = utils::ReadConfFile("conf.yaml");
  const std::string missing = utils::ReadConfFile("missing.yaml");
  const std::string dir = utils::ReadTextFile(abs_);  // a folder cannot be read as a file
  const std::string out = testing::internal::GetCapturedStdout();
  EXPECT_EQ(body, "k: v\n");
  EXPECT_EQ(missing, "");
  EXPECT_EQ(dir, "");
  EXPECT_EQ(out, "path: " + abs_ + "/bin/conf.yaml\npath: " + abs_ + "/bin/missing.yaml\npath: " + abs_ + "\n");
}
