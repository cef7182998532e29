#include "internal/cmdline/cmdline.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>

#include "internal/pkg/log/log.h"

namespace brisend::cmdline {
namespace {
namespace asio = boost::asio;
using asio::local::stream_protocol;

TEST(Console, Commands) {
  struct Case {
    std::string in;
    std::string answer;
    std::vector<std::string> printed;
  };
  const std::vector<Case> cases = {
      {"info", "exec cmd success", {"exec info"}},
      {"info\n", "unknow cmd: info\n", {}},
      {"reload", "exec cmd success", {"exec reload"}},
      {"quit", "unknow cmd: quit", {}},
      {" info", "unknow cmd:  info", {}},
      {"set log_level verbose", "exec cmd success", {}},
      {"set other x", "exec cmd success", {}},
      {"lua foo(1)", "'lua foo(1)' is not supported ", {}},
      {"lua note=1", "'lua note=1' is not supported ", {}},
      {"lua ADDIP(a, 1)", "'lua ADDIP(a, 1)' is not supported ", {}},
      {"lua REMOVEIP(a, 1)", "'lua REMOVEIP(a, 1)' is not supported ", {}},
      {"lua ipx", "'lua ipx' is not supported ", {}},
      {"lua ADDIP(10.0.0.1, 1, 9)", "ill-arguments", {}},
      {"lua ADDIP(10.0.0.1, 1, 3)", "exec cmd success", {}},
      {"lua REMOVEIP(10.0.0.1, 1, 3)", "exec cmd success", {}},
      {"lua ip=1.2.3.4", "exec cmd success", {}},
      {"lua UNLOCKHALL(8)", "exec cmd success", {}},
  };
  for (const auto& c : cases) {
    hall::Directory dir;
    std::vector<std::string> printed;
    Console con(dir, [&](std::string_view l) { printed.emplace_back(l); });
    EXPECT_EQ(con.Answer(c.in), c.answer) << c.in;
    EXPECT_EQ(printed, c.printed) << c.in;
  }
}

TEST(Console, LockOrderAndLevels) {
  hall::Directory dir;
  Console con(dir, [](std::string_view) {});
  log::Capture cap;
  EXPECT_EQ(con.Answer("lua LOCKHALL(3, 1, 2)"), "exec cmd success");
  EXPECT_EQ(dir.Copy().hallLocked, (std::unordered_set<uint32_t>{1, 2, 3}));
  auto text = cap.Text();
  auto a = text.find("lock hall, id: 3"), b = text.find("lock hall, id: 1"),
       c = text.find("lock hall, id: 2");
  ASSERT_NE(c, std::string::npos);
  EXPECT_LT(a, b);
  EXPECT_LT(b, c);

  auto& lg = log::Logger::Default();
  EXPECT_EQ(con.Answer("set log_level debug"), "exec cmd success");
  EXPECT_EQ(lg.GetLevel(), log::Level::Debug);
  EXPECT_EQ(con.Answer("set log_level verbose"), "exec cmd success");
  EXPECT_EQ(lg.GetLevel(), log::Level::Debug);
  EXPECT_EQ(con.Answer("set log_level ERROR"), "exec cmd success");
  EXPECT_EQ(lg.GetLevel(), log::Level::Error);
  EXPECT_EQ(con.Answer("set log_level "), "exec cmd success");
  EXPECT_EQ(lg.GetLevel(), log::Level::Info);
}

TEST(Console, FaultsAreLoggedAndAnsweredWithNothing) {
  hall::Directory dir;
  Console con(dir, [](std::string_view) {});
  for (const char* in : {"set", "set log_level"}) {
    log::Capture cap;
    EXPECT_EQ(con.Answer(in), "") << in;
    EXPECT_NE(cap.Text().find("panic:index out of range"), std::string::npos) << cap.Text();
  }
}

// Runs a console on a socket in a fresh folder; the io_context runs on its own thread.
class ConsoleSocket : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = std::filesystem::temp_directory_path() /
           ("brisend-console-" + std::to_string(::getpid()) + "-" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    std::filesystem::remove_all(dir_);
    std::filesystem::create_directories(dir_);
    path_ = (dir_ / kSocketName).string();
  }
  void Run() {
    asio::co_spawn(io_, console_.Serve(path_), asio::detached);
    thread_ = std::thread([this] { io_.run(); });
  }
  void TearDown() override {
    io_.stop();
    if (thread_.joinable()) thread_.join();
    std::filesystem::remove_all(dir_);
  }
  // Connects, retrying while the console starts.
  stream_protocol::socket Connect() {
    stream_protocol::socket s(client_);
    for (int i = 0; i < 2000; ++i) {
      boost::system::error_code ec;
      s.connect(stream_protocol::endpoint(path_), ec);
      if (!ec) return s;
      s.close();
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    ADD_FAILURE() << "console did not listen";
    return s;
  }
  static std::string Ask(stream_protocol::socket& s, const std::string& cmd) {
    asio::write(s, asio::buffer(cmd));
    char buf[1024];
    size_t n = s.read_some(asio::buffer(buf));
    return std::string(buf, n);
  }

  std::filesystem::path dir_;
  std::string path_;
  hall::Directory halls_;
  Console console_{halls_, [](std::string_view) {}};
  asio::io_context io_;
  asio::io_context client_;
  std::thread thread_;
};

TEST_F(ConsoleSocket, ServesCommandsOwnerOnly) {
  { std::ofstream(path_) << "stale"; }  // left by an earlier run
  log::Capture cap;
  Run();
  auto s = Connect();
  struct stat st {};
  ASSERT_EQ(::stat(path_.c_str(), &st), 0);
  EXPECT_TRUE(S_ISSOCK(st.st_mode));
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  EXPECT_EQ(Ask(s, "info"), "exec cmd success");
  EXPECT_EQ(Ask(s, "lua LOCKHALL(4)"), "exec cmd success");
  EXPECT_TRUE(halls_.Copy().hallLocked.count(4));
  EXPECT_EQ(Ask(s, "bogus"), "unknow cmd: bogus");

  // A fault writes nothing back; the connection serves the next command.
  asio::write(s, asio::buffer(std::string("set")));
  for (int i = 0; i < 4000 && cap.Text().find("panic:") == std::string::npos; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  ASSERT_NE(cap.Text().find("panic:"), std::string::npos);
  EXPECT_EQ(Ask(s, "reload"), "exec cmd success");

  // A second connection at the same time.
  auto s2 = Connect();
  EXPECT_EQ(Ask(s2, "lua ADDIP(a, 1, 0)"), "ill-arguments");
  EXPECT_NE(cap.Text().find("receive cmd: info"), std::string::npos);
}

TEST_F(ConsoleSocket, EndOfInputEndsTheConnectionQuietly) {
  log::Capture cap;
  Run();
  {
    auto s = Connect();
    EXPECT_EQ(Ask(s, "info"), "exec cmd success");
  }
  auto s = Connect();  // the console still accepts
  EXPECT_EQ(Ask(s, "info"), "exec cmd success");
  EXPECT_EQ(cap.Text().find("read error"), std::string::npos);
}

TEST_F(ConsoleSocket, SetupFailureReturns) {
  std::filesystem::create_directories(path_ + "/occupied");  // a folder that cannot be removed
  log::Capture cap;
  Run();
  for (int i = 0; i < 4000 && cap.Text().find("remove brisend.sock error") == std::string::npos;
       ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  EXPECT_NE(cap.Text().find("remove brisend.sock error"), std::string::npos) << cap.Text();
}

}  // namespace
}  // namespace brisend::cmdline
