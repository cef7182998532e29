#include "internal/center/command.h"

#include <gtest/gtest.h>

#include "internal/pkg/log/log.h"
#include "testkit/platform/platform.h"

namespace brisend::center {
namespace {

using testkit::CommandBody;

TEST(RouteCommand, Answers) {
  struct Case {
    std::u16string text;
    std::optional<uint16_t> need;
    bool replied;
    std::string reply;
  };
  const std::vector<Case> cases = {
      {u"lua ADDIP('10.0.0.1', 12, 3)", 1, true, ""},
      {u"lua ADDIP('10.0.0.1', 12, 3)", 0, false, ""},
      {u"lua addip(10.0.0.1, 12)", 1, true, "command[lua addip(10.0.0.1, 12)] not supported"},
      {u"lua removeip(10.0.0.1, 12)", 1, true, "command(lua removeip(10.0.0.1, 12)) not supported"},
      {u"lua addip(10.0.0.1,12,5)", 1, true, "command(lua addip(10.0.0.1,12,5)) execute failed"},
      {u"lua REMOVEIP(10.0.0.1,0,3)", 1, true,
       "command(lua removeip(10.0.0.1,0,3)) execute failed"},
      {u"lua note=1", 1, true, "command(lua note=1) decode failed"},
      {u"lua LOCKHALL 5", 2, true, "command(lua lockhall 5) decode failed"},
      {u"lua ip", 1, true, "command(lua ip) decode failed"},
      {u"LUA LOCKHALL(1)", 1, true, "command(lua lockhall(1)) not supported"},
      {u"LUA LOCKHALL(1)", std::nullopt, false, ""},  // not lua, no need-reply: nothing sent
      {u"lua LOCKHALL(3, 4)", 1, true, ""},
      {u"lua ip=10.0.0.9", 1, true, ""},
      {u"lua ADDIP(a,1,3)", std::nullopt, false, ""},  // truncated before need-reply
      {u"", 1, false, ""},                             // empty text
  };
  for (const auto& c : cases) {
    hall::Directory dir;
    auto r = RunRouteCommand(CommandBody(9, c.text, c.need), dir);
    SCOPED_TRACE(std::string(c.text.begin(), c.text.end()));
    ASSERT_EQ(r.has_value(), c.replied);
    if (r) {
      EXPECT_EQ(r->id, 9);
      EXPECT_EQ(r->text, c.reply);
    }
  }
}

TEST(RouteCommand, Effects) {
  hall::Directory dir;
  dir.JoinIn(12, "1.1.1.1", 80);
  RunRouteCommand(CommandBody(1, u"lua ADDIP('10.0.0.1', 12, 3)", 0), dir);
  auto s = dir.Copy();
  EXPECT_EQ(s.groups[2].List, std::vector<uint32_t>{12});
  EXPECT_EQ(s.groups[2].Map.at(12)->IPs, std::vector<std::string>{"10.0.0.1"});

  RunRouteCommand(CommandBody(1, u"lua LOCKHALL(3, 4)", 0), dir);
  RunRouteCommand(CommandBody(1, u"lua LOCKHALL()", 0), dir);
  EXPECT_EQ(dir.Copy().hallLocked, (std::unordered_set<uint32_t>{0, 3, 4}));
  RunRouteCommand(CommandBody(1, u"lua UNLOCKHALL(4)", 0), dir);
  EXPECT_EQ(dir.Copy().hallLocked, (std::unordered_set<uint32_t>{0, 3}));

  RunRouteCommand(CommandBody(1, u"lua ip=10.0.0.9", 0), dir);
  RunRouteCommand(CommandBody(1, u"lua ipx=a=b", 0), dir);
  RunRouteCommand(CommandBody(1, u"lua ip=10.0.0.1a", 0), dir);
  EXPECT_EQ(dir.Copy().reconnectIPs, (std::vector<std::string>{"10.0.0.9", "a", "10.0.0.1a"}));

  // An ADDIP without need-reply field is not executed.
  RunRouteCommand(CommandBody(1, u"lua ADDIP(b, 12, 3)", std::nullopt), dir);
  EXPECT_EQ(dir.Copy().groups[2].Map.at(12)->IPs.size(), 1u);

  // A reply text longer than 256 units is cut on the wire.
  std::u16string longText = u"x" + std::u16string(300, u'y');
  auto r = RunRouteCommand(CommandBody(5, longText, 1), dir);
  ASSERT_TRUE(r);
  auto body = NewRouteServerCommandReply(r->id, r->text);
  EXPECT_EQ(testkit::CommandReplyText(body).size(), 256u);
}

TEST(RouteCommand, UnreadableHeads) {
  hall::Directory dir;
  log::Capture cap;
  EXPECT_FALSE(RunRouteCommand({}, dir));
  EXPECT_FALSE(RunRouteCommand(testkit::Bytes{1}, dir));
  EXPECT_FALSE(RunRouteCommand(testkit::Bytes{1, 0, 'l', 0}, dir));
  auto t = cap.Text();
  EXPECT_NE(t.find("read command error: EOF"), std::string::npos) << t;
  EXPECT_NE(t.find("read command error: unexpected EOF"), std::string::npos) << t;
  EXPECT_NE(t.find("command is empty"), std::string::npos) << t;
}

TEST(PlatformNotice, JoinLeaveHandshake) {
  hall::Directory dir;
  std::optional<CommonServer> user;
  bool userSet = false;
  auto sink = [&](std::optional<CommonServer> s) {
    user = s;
    userSet = true;
  };
  log::Capture cap;
  log::Logger::Default().SetLevel(log::Level::Debug);

  JoinPlatform(testkit::CommonServerBody(12, 5, 0x0A000102, 8000), dir, sink);
  EXPECT_EQ(dir.Copy().hallList.at(12).IPs, std::vector<std::string>{"10.0.1.2"});
  JoinPlatform(testkit::CommonServerBody(13, 5, 0, 0), dir, sink);
  EXPECT_EQ(dir.Copy().hallList.at(13).IPs, std::vector<std::string>{"0.0.0.0"});
  HandshakeNotify(testkit::CommonServerBody(14, 5, 0, 9), dir, sink);
  EXPECT_FALSE(dir.Copy().hallList.count(14));
  HandshakeNotify(testkit::CommonServerBody(15, 5, 1, 9), dir, sink);
  EXPECT_TRUE(dir.Copy().hallList.count(15));

  JoinPlatform(testkit::CommonServerBody(30, 3, 0x7F000001, 9100), dir, sink);
  ASSERT_TRUE(user);
  EXPECT_EQ(user->ID, 30u);
  HandshakeNotify(testkit::CommonServerBody(31, 3, 0, 0), dir, sink);
  EXPECT_EQ(user->ID, 31u);
  LeavePlatform(testkit::LeaveBody(99, 3), dir, sink);  // another ID still clears it
  EXPECT_FALSE(user);
  EXPECT_TRUE(userSet);

  LeavePlatform(testkit::LeaveBody(12, 5), dir, sink);
  EXPECT_FALSE(dir.Copy().hallList.count(12));
  userSet = false;
  JoinPlatform(testkit::CommonServerBody(40, 6, 1, 1), dir, sink);  // other types: nothing
  EXPECT_FALSE(userSet);
  EXPECT_FALSE(dir.Copy().hallList.count(40));

  auto bad = testkit::CommonServerBody(12, 5, 1, 1);
  bad.pop_back();
  JoinPlatform(bad, dir, sink);
  HandshakeNotify({}, dir, sink);
  LeavePlatform(testkit::Bytes(7, 0), dir, sink);
  auto t = cap.Text();
  for (const char* want :
       {"join platform error: unexpected EOF", "handshake notify error: EOF",
        "leave platform error: unexpected EOF", "handshake notify failed, msg: {14 5 0 9}",
        "join platform, type: 5, id: 12, ip: 167772418, port: 8000",
        "leave platform, type: 3, id: 99"}) {
    EXPECT_NE(t.find(want), std::string::npos) << want << "\n" << t;
  }
}

}  // namespace
}  // namespace brisend::center
