// The HTTP login endpoints of the built brisend on its ws_port, against the local platform.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <nlohmann/json.hpp>

#include "testkit/platform/username/username_answers.h"
#include "tests/e2e/harness.h"

namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using Bytes = std::vector<uint8_t>;

#define DUMP(run) "stdout:\n" << (run).proc->Output() << "\nstderr:\n" << (run).proc->Error()

// One HTTP request on 127.0.0.1:port with Connection: close; the answer's body ("" on failure).
std::string Post(uint16_t port, const std::string& path, const std::string& body,
                 const std::string& headers = "") {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  if (fd < 0) return "";
  timeval tv{20, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  std::string all;
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0) {
    std::string req = "POST " + path + " HTTP/1.1\r\nHost: t\r\nConnection: close\r\n" + headers +
                      "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
    if (::send(fd, req.data(), req.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(req.size())) {
      char buf[4096];
      ssize_t n;
      while ((n = ::recv(fd, buf, sizeof buf, 0)) > 0) all.append(buf, static_cast<size_t>(n));
    }
  }
  ::close(fd);
  auto cut = all.find("\r\n\r\n");
  return cut == std::string::npos ? "" : all.substr(cut + 4);
}

TEST(E2EHttp, LoginEndpointsOnTheClientPort) {
  e2e::Instance run;
  testkit::UserAccounts accounts;
  accounts.Add({.name = u"alice", .password = "123456", .userID = 1001, .hallID = 0});
  run.platform->Parent().SetHook(21771, accounts.Hook());
  // The database server's role allocation: result from the test, a user name, user ID 5000.
  std::atomic<uint16_t> allocResult{0};
  run.platform->Parent().SetHook(20488, [&allocResult](const pactline::Message& req) {
    Bytes b(78, 0);
    b[0] = static_cast<uint8_t>(allocResult.load());
    b[1] = static_cast<uint8_t>(allocResult.load() >> 8);
    const std::u16string name = u"guest_5000";
    for (size_t i = 0; i < name.size(); ++i) b[2 + 2 * i] = static_cast<uint8_t>(name[i]);
    b[74] = 0x88;
    b[75] = 0x13;
    return std::vector<pactline::Message>{testkit::ReplyTo(req, 20489, b)};
  });
  ASSERT_TRUE(run.Start()) << DUMP(run);
  const uint16_t port = run.platform->Config().wsPort;

  EXPECT_EQ(Post(port, "/logintest", "anything"), "ok");

  json j =
      json::parse(Post(port, "/loginbyusername",
                       R"({"AppType":"android","appid":1002,"channelid":200,"clienttype":16388,)"
                       R"("devicecode":"dev-1","username":"alice",)"
                       R"("password":"E10ADC3949BA59ABBE56E057F20F883E"})",
                       "X-Real-IP: 9.8.7.6\r\n"),
                  nullptr, false);
  ASSERT_TRUE(j.is_object()) << DUMP(run);
  EXPECT_EQ(j["status"], 0) << j.dump();
  EXPECT_EQ(j["msg"], "OK");
  EXPECT_EQ(j["userid"], 1001);
  EXPECT_EQ(j["serverip"], "127.0.0.1");
  EXPECT_EQ(j["serverport"], testkit::DevPlatform::kHallPort);
  EXPECT_EQ(j["serveripstr"], "127.0.0.1");
  EXPECT_EQ(j["serveriparr"], json::array());
  EXPECT_TRUE(j["logindata"].is_string());
  ASSERT_EQ(accounts.Requests().size(), 1u);
  EXPECT_EQ(accounts.Requests()[0].ip, 0x09080706u);
  EXPECT_EQ(accounts.Requests()[0].password, testkit::UsernameDigest("123456"));

  j = json::parse(Post(port, "/loginbyguest",
                       R"({"apptype":"android","appid":1002,"channelid":200,"clienttype":16388,)"
                       R"("devicecode":"dev-2","username":"0a1b2c3d4e5f60718293a4b5c6d7e8f9"})"),
                  nullptr, false);
  ASSERT_TRUE(j.is_object()) << DUMP(run);
  EXPECT_EQ(j["status"], 0) << j.dump();
  EXPECT_EQ(j["serverport"], testkit::DevPlatform::kHallPort);
  EXPECT_EQ(j["guid"].get<std::string>().size(), 32u);

  j = json::parse(Post(port, "/allocrole",
                       R"({"appid":1002,"channelid":200,"devicecode":"dev-3","nickname":"n"})"),
                  nullptr, false);
  EXPECT_EQ(j["status"], 0) << j.dump();
  EXPECT_EQ(j["username"], "guest_5000");
  // A database result wider than the answer's byte is no "OK".
  allocResult = 0x0100;
  j = json::parse(Post(port, "/allocrole", R"({"appid":1002,"nickname":"n"})"), nullptr, false);
  EXPECT_EQ(j["status"], 255) << j.dump();
  EXPECT_EQ(j["msg"], "unknown");

  j = json::parse(Post(port, "/loginbyusername", R"({"password":1})"), nullptr, false);
  EXPECT_EQ(j["status"], 255);
  EXPECT_EQ(accounts.Requests().size(), 1u);

  for (const std::string& s : {run.proc->Output(), run.proc->Error()}) {
    EXPECT_EQ(s.find("E10ADC3949BA59ABBE56E057F20F883E"), std::string::npos);
    EXPECT_EQ(s.find("123456"), std::string::npos);
  }
}

}  // namespace
