#include <gtest/gtest.h>

#include "internal/hall/hall.h"
#include "internal/pkg/log/log.h"

namespace brisend::hall {
namespace {

struct Want {
  uint32_t hallID;
  std::string ip;
  uint16_t port;
  bool ok;
};

struct Call {
  uint32_t userID = 0;
  uint32_t svrID = 0;
  int64_t weight = 50;
  uint32_t hash = 0;
  bool ws = false;
};

// Halls 1..4 joined on port 1000+id, each with two addresses in one group:
// 1 safe-mode, 2 unknown, 3 white, 4 black. Hall 5 joined with no group entry.
void Standard(Directory& d) {
  const std::pair<uint32_t, int> groups[] = {
      {1, GroupTypeSaveMode}, {2, GroupTypeUnknown}, {3, GroupTypeWhite}, {4, GroupTypeBlack}};
  for (auto [id, g] : groups) {
    d.AddIP("g" + std::to_string(id) + "a", id, g);
    d.AddIP("g" + std::to_string(id) + "b", id, g);
  }
  for (uint32_t id = 1; id <= 5; ++id) {
    d.JoinIn(id, "10.0.0." + std::to_string(id), static_cast<uint16_t>(1000 + id));
  }
}

TEST(HallDispatch, Rules) {
  struct Case {
    const char* name;
    Options opts;
    std::function<void(Directory&)> setup;
    Call call;
    Want want;
  };
  auto none = [](Directory&) {};
  const std::vector<Case> cases = {
      {"weight -1 is the black group", {}, Standard, {.weight = -1}, {4, "g4a", 1004, true}},
      {"weight 0 is the safe-mode group", {}, Standard, {.weight = 0}, {1, "g1a", 1001, true}},
      {"weight 1 is the white group", {}, Standard, {.weight = 1}, {3, "g3a", 1003, true}},
      {"weight 100 is the white group", {}, Standard, {.weight = 100}, {3, "g3a", 1003, true}},
      {"weight 101 is the unknown group", {}, Standard, {.weight = 101}, {2, "g2a", 1002, true}},
      {"hash picks the address", {}, Standard, {.weight = 1, .hash = 3}, {3, "g3b", 1003, true}},
      {"named hall that has not joined", {}, Standard, {.svrID = 9}, {9, "", 0, false}},
      {"named hall of another group without reconnect address",
       {},
       Standard,
       {.svrID = 1, .weight = 50},
       {1, "", 0, false}},
      {"named hall of another group gets a reconnect address",
       {},
       [](Directory& d) {
         Standard(d);
         d.SetReconnectIP("ip", "r0");
         d.SetReconnectIP("ip", "r1");
       },
       {.svrID = 5, .weight = 50, .hash = 1},
       {5, "r1", 1005, true}},
      {"named hall whose entry lost its addresses",
       {},
       [](Directory& d) {
         Standard(d);
         d.SetReconnectIP("ip", "r0");
         d.Lock(3);
         d.RemoveIP("g3a", 3, GroupTypeWhite);
         d.RemoveIP("g3b", 3, GroupTypeWhite);
       },
       {.svrID = 3, .weight = 50},
       {3, "", 0, false}},
      {"empty group list", {}, none, {.weight = 50}, {0, "", 0, false}},
      {"locked hall is not picked",
       {},
       [](Directory& d) {
         Standard(d);
         d.AddIP("w6", 6, GroupTypeWhite);
         d.JoinIn(6, "10.0.0.6", 1006);
         d.Lock(3);
       },
       {.weight = 50, .hash = 0},
       {6, "w6", 1006, true}},
      {"locked hall is used when named",
       {},
       [](Directory& d) {
         Standard(d);
         d.Lock(3);
       },
       {.svrID = 3, .weight = 50, .hash = 1},
       {3, "g3b", 1003, true}},
      {"hall left without address is not picked",
       {},
       [](Directory& d) {
         Standard(d);
         d.AddIP("w6", 6, GroupTypeWhite);
         d.RemoveIP("w6", 6, GroupTypeWhite);
         d.JoinIn(6, "10.0.0.6", 1006);
       },
       {.weight = 50, .hash = 1},
       {3, "g3b", 1003, true}},
      {"hash 7 over three halls and two addresses",
       {},
       [](Directory& d) {
         for (uint32_t id : {10u, 20u, 30u}) {
           d.AddIP("a" + std::to_string(id), id, GroupTypeWhite);
           d.AddIP("b" + std::to_string(id), id, GroupTypeWhite);
           d.JoinIn(id, "x", static_cast<uint16_t>(id));
         }
       },
       {.weight = 50, .hash = 7},
       {20, "b20", 20, true}},
      {"mini-game by hash",
       {.miniGameIDs = {7, 8}},
       [](Directory& d) {
         d.JoinIn(7, "7.7.7.7", 77);
         d.JoinIn(8, "8.8.8.8", 88);
       },
       {.hash = 3, .ws = true},
       {8, "8.8.8.8", 88, true}},
      {"mini-game named hall, locked and not configured",
       {},
       [](Directory& d) {
         Standard(d);
         d.Lock(2);
       },
       {.svrID = 2, .ws = true},
       {2, "10.0.0.2", 1002, true}},
      {"mini-game with no hall", {}, Standard, {.ws = true}, {0, "", 0, false}},
      {"static address and ports override a failure",
       {.ip = "s.example", .ports = {1, 2, 3}},
       none,
       {.hash = 4},
       {0, "s.example", 2, true}},
      {"static address without ports only on success",
       {.ip = "s.example"},
       Standard,
       {.weight = 50},
       {3, "s.example", 1003, true}},
      {"static address without ports keeps a failure",
       {.ip = "s.example"},
       none,
       {.weight = 50},
       {0, "", 0, false}},
      {"inner address for mini-game clients",
       {.ip = "s.example", .ports = {1}, .innerIP = "in.example", .innerPorts = {7, 8}},
       none,
       {.hash = 1, .ws = true},
       {0, "in.example", 8, true}},
      {"TCP clients keep the static address when inner is set",
       {.ip = "s.example", .ports = {1}, .innerIP = "in.example", .innerPorts = {7, 8}},
       none,
       {.hash = 1},
       {0, "s.example", 1, true}},
      {"TCP clients get the directory's choice without a static address",
       {.innerIP = "in.example", .innerPorts = {7}},
       Standard,
       {.weight = 50},
       {3, "g3a", 1003, true}},
      {"brand 3 test user gets the test hall",
       {.kqTestIP = "t.example",
        .kqTestPort = 9,
        .brandID = 3,
        .isTestUser = [](uint32_t u) { return u == 42; }},
       Standard,
       {.userID = 42, .weight = 50},
       {3, "t.example", 9, true}},
      {"brand 3 test user still fails when dispatch fails",
       {.kqTestIP = "t.example",
        .kqTestPort = 9,
        .brandID = 3,
        .isTestUser = [](uint32_t u) { return u == 42; }},
       none,
       {.userID = 42, .weight = 50},
       {0, "t.example", 9, false}},
      {"other brands ignore test users",
       {.kqTestIP = "t.example",
        .kqTestPort = 9,
        .brandID = 2,
        .isTestUser = [](uint32_t) { return true; }},
       Standard,
       {.userID = 42, .weight = 50},
       {3, "g3a", 1003, true}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Directory d;
    d.Init(c.opts);
    c.setup(d);
    pactline::UUID guid;
    auto r = d.Dispatch(guid, c.call.userID, c.call.svrID, c.call.weight, c.call.hash, c.call.ws);
    EXPECT_EQ(r.hallID, c.want.hallID);
    EXPECT_EQ(r.ip, c.want.ip);
    EXPECT_EQ(r.port, c.want.port);
    EXPECT_EQ(!r.err, c.want.ok);
    if (r.err) {
      EXPECT_EQ(r.err.Text(), "not available hall");
    }
  }
}

TEST(HallDispatch, TestUserCheckWiredBeforeOrAfterInit) {
  for (bool before : {true, false}) {
    Directory d;
    auto check = [](uint32_t u) { return u == 7; };
    if (before) d.SetTestUserCheck(check);
    d.Init(Options{.kqTestIP = "t", .kqTestPort = 1, .brandID = 3});
    if (!before) d.SetTestUserCheck(check);
    Standard(d);
    auto r = d.Dispatch({}, 7, 0, 50, 0, false);
    EXPECT_EQ(r.ip, "t") << before;
  }
}

TEST(HallDispatch, LogsItsChoice) {
  Directory d;
  Standard(d);
  log::Capture cap;
  log::Logger::Default().SetLevel(log::Level::Debug);
  pactline::UUID guid;
  guid.bytes[0] = 1;
  d.Dispatch(guid, 5, 0, 101, 0, false);
  auto text = cap.Text();
  EXPECT_NE(text.find("hall dispatch"), std::string::npos);
  EXPECT_NE(text.find("\"group\":\"unknown\""), std::string::npos) << text;
  // The halls of the group as a list of integers, not as a text.
  EXPECT_NE(text.find("\"hallList\":[2]"), std::string::npos) << text;
  EXPECT_NE(text.find("\"rid\":" + std::to_string(guid.Int())), std::string::npos) << text;
  EXPECT_NE(text.find("\"guid\":\"" + guid.String() + "\""), std::string::npos) << text;
}

}  // namespace
}  // namespace brisend::hall
