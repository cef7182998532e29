/*
 * Exercises the hall directory without a network: the tests build their own Directory, change it
 * through its public operations and judge the outcome from the Snapshot that Copy returns.
 * CheckInvariants recomputes from a snapshot what the group lists should hold, and both the
 * randomised run and the scenario table end in it. The remaining tests pin down argument refusal,
 * reconnect addresses, the merge of an IP-group answer and the request made by Fetch, with a
 * lambda in place of the HTTP getter. Order matters in the scenarios, because addresses may arrive
 * before a hall joins and a lock outlives a leave.
 */
#include "internal/hall/hall.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <set>

#include "internal/pkg/log/log.h"

namespace brisend::hall {
namespace {

// Indexes into Snapshot::groups, each one below its GroupType constant: GroupTypeWhite is 3, so
// kWhite is 2.
constexpr int kSafe = 0, kUnknown = 1, kWhite = 2, kBlack = 3, kMini = 4;

std::vector<uint32_t> list(const Snapshot& s, int g) {
  return s.groups[g].List;
}

// Checks the directory's invariants and that every list holds exactly the halls it should:
// joined, unlocked, in the group's map, and (address groups) with at least one address.
void CheckInvariants(const Directory& d) {
  Snapshot s = d.Copy();
  for (int g = 0; g < 5; ++g) {
    const Halls& hs = s.groups[g];
    ASSERT_TRUE(std::is_sorted(hs.List.begin(), hs.List.end())) << "group " << g + 1;
    // Comparing neighbours finds every duplicate only because the list was just shown to be
    // sorted: {3, 5, 5} is caught, {5, 3, 5} would not be.
    ASSERT_EQ(std::adjacent_find(hs.List.begin(), hs.List.end()), hs.List.end());
    std::set<uint32_t> want;
    for (const auto& [id, h] : hs.Map) {
      // A map entry alone does not earn a place in the list: addresses can be entered for a hall
      // that has not joined, and a locked hall keeps its entry.
      if (!s.hallList.count(id) || s.hallLocked.count(id)) continue;
      // A mini-game entry counts by its presence; an address group also needs a record with an
      // address left in it.
      if (g == kMini || (h && !h->IPs.empty())) want.insert(id);
    }
    std::set<uint32_t> got(hs.List.begin(), hs.List.end());
    // Equality works in both directions: it fails on a hall missing from the list as well as on
    // one that should not be there.
    ASSERT_EQ(got, want) << "group " << g + 1;
    if (g == kMini) {
      for (uint32_t id : hs.List) {
        // The configured entry is null until the hall joins, so a listed hall must have had it
        // filled in. The check also guards the dereference below.
        ASSERT_TRUE(hs.Map.at(id));
        ASSERT_EQ(hs.Map.at(id)->IPs, s.hallList.at(id).IPs);
      }
    }
  }
}

TEST(HallDirectory, RandomisedOperationsKeepInvariants) {
  Directory d;
  d.Init(Options{.miniGameIDs = {2, 4, 6}});
  // A fixed seed repeats the same sequence on each run of a build, so the step number in a failure
  // can be reproduced.
  std::mt19937 rng(12345);
  // Only IDs 0 to 7 and three addresses are drawn, so joins, locks and removals keep hitting the
  // same halls, and duplicates and last-address removals occur often.
  auto id = [&] { return static_cast<uint32_t>(rng() % 8); };
  auto ip = [&] { return "10.0.0." + std::to_string(rng() % 3); };
  auto grp = [&] { return static_cast<int64_t>(rng() % 6); };  // 0 and 5 are refused
  for (int step = 0; step < 4000; ++step) {
    switch (rng() % 9) {
      case 0:
        d.JoinIn(id(), ip(), static_cast<uint16_t>(rng() % 5000));
        break;
      case 1:
        d.Leave(id());
        break;
      case 2:
        d.Lock(id());
        break;
      case 3:
        d.Unlock(id());
        break;
      case 4:
      case 5: {
        // Group and hall are drawn before the call because the expected result depends on them.
        // The drawn address is never empty, so it cannot cause a refusal.
        int64_t g = grp();
        uint32_t h = id();
        auto err = d.AddIP(ip(), h, g);
        EXPECT_EQ(static_cast<bool>(err), h == 0 || g < 1 || g > 4);
        break;
      }
      case 6:
        (void)d.RemoveIP(ip(), id(), grp());
        break;
      case 7:
        d.SetReconnectIP("ip", ip());
        break;
      case 8:
        // The same answer is merged again and again, over halls that may at that moment be joined,
        // locked or absent.
        ASSERT_FALSE(
            d.MergeIPGroups(R"({"ipWhiteGroup":{"3":["a","b"]},"ipSafeMode":{"5":["c"]}})"));
        break;
    }
    // A fatal assertion inside the helper only returns from the helper; this wrapper stops the
    // test at the first step that breaks a rule.
    ASSERT_NO_FATAL_FAILURE(CheckInvariants(d)) << "after step " << step;
  }
}

TEST(HallDirectory, JoinLeaveLockAndAddresses) {
  struct Case {
    const char* name;
    std::function<void(Directory&)> run;
    std::vector<uint32_t> white;
    std::vector<uint32_t> mini;
  };
  const std::vector<Case> cases = {
      {"join enters the groups that hold it",
       [](Directory& d) {
         d.AddIP("a", 7, GroupTypeWhite);
         d.JoinIn(7, "1.2.3.4", 80);
       },
       {7},
       {}},
      {"join of a configured mini-game hall",
       [](Directory& d) { d.JoinIn(9, "1.2.3.4", 80); },
       {},
       {9}},
      {"lock before join: enters no list until unlock",
       [](Directory& d) {
         d.AddIP("a", 7, GroupTypeWhite);
         d.Lock(7);
         // The join is recorded, but the lock set before it keeps the hall out of the white list
         // although its address is there.
         d.JoinIn(7, "1.2.3.4", 80);
       },
       {},
       {}},
      {"unlock puts it back",
       [](Directory& d) {
         d.AddIP("a", 7, GroupTypeWhite);
         d.Lock(7);
         d.JoinIn(7, "1.2.3.4", 80);
         // Unlocking is enough to list the hall again, without a second join, since its record and
         // its address were kept.
         d.Unlock(7);
       },
       {7},
       {}},
      {"leave keeps the lock",
       [](Directory& d) {
         d.AddIP("a", 9, GroupTypeWhite);
         d.JoinIn(9, "1.2.3.4", 80);
         d.Lock(9);
         d.Leave(9);
         // Hall 9 is both a configured mini-game hall and a white one, so this join would fill two
         // lists if the leave had dropped the lock.
         d.JoinIn(9, "1.2.3.4", 80);
       },
       {},
       {}},
      {"an added address does not unlock a locked hall",
       [](Directory& d) {
         d.JoinIn(7, "1.2.3.4", 80);
         d.Lock(7);
         d.AddIP("a", 7, GroupTypeWhite);
       },
       {},
       {}},
      {"the IP-group answer does not unlock a locked hall",
       [](Directory& d) {
         d.JoinIn(7, "1.2.3.4", 80);
         d.Lock(7);
         ASSERT_FALSE(d.MergeIPGroups(R"({"ipWhiteGroup":{"7":["a"]}})"));
       },
       {},
       {}},
      {"removing the last address of a joined hall takes it out",
       [](Directory& d) {
         d.AddIP("a", 7, GroupTypeWhite);
         d.AddIP("b", 8, GroupTypeWhite);
         d.JoinIn(7, "1.2.3.4", 80);
         d.JoinIn(8, "1.2.3.4", 80);
         d.RemoveIP("a", 7, GroupTypeWhite);
       },
       {8},
       {}},
      {"a hall left without an address does not enter the list when it joins",
       [](Directory& d) {
         d.AddIP("a", 7, GroupTypeWhite);
         // The entry stays in the map with no addresses, so the join has to look at the addresses
         // and not just at the entry.
         d.RemoveIP("a", 7, GroupTypeWhite);
         d.JoinIn(7, "1.2.3.4", 80);
       },
       {},
       {}},
      {"lists stay ascending",
       [](Directory& d) {
         // The halls join as 5, 3, 8, 1 and must be listed as 1, 3, 5, 8, so a join inserts at the
         // sorted place instead of appending.
         for (uint32_t id : {5u, 3u, 8u, 1u}) {
           d.AddIP("a", id, GroupTypeWhite);
           d.JoinIn(id, "x", 1);
         }
       },
       {1, 3, 5, 8},
       {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Directory d;
    d.Init(Options{.miniGameIDs = {9}});
    c.run(d);
    Snapshot s = d.Copy();
    EXPECT_EQ(list(s, kWhite), c.white);
    EXPECT_EQ(list(s, kMini), c.mini);
    CheckInvariants(d);
  }
}

TEST(HallDirectory, RepeatedJoinKeepsFirstAddress) {
  Directory d;
  d.JoinIn(3, "1.1.1.1", 10);
  // A join for a hall already present changes neither address nor port; a new address needs a
  // leave first.
  d.JoinIn(3, "2.2.2.2", 20);
  Snapshot s = d.Copy();
  EXPECT_EQ(s.hallList.at(3).IPs, std::vector<std::string>{"1.1.1.1"});
  EXPECT_EQ(s.hallList.at(3).Port, 10);
}

TEST(HallDirectory, AddAndRemoveArguments) {
  struct Case {
    std::string ip;
    uint32_t id;
    int64_t group;
    bool refused;
  };
  // Groups 1 to 4 are accepted. Group 5, the mini-game one, is refused like 0 and -1, as are hall
  // 0 and an empty address.
  const Case cases[] = {{"a", 1, 1, false}, {"a", 1, 4, false}, {"a", 1, 0, true},
                        {"a", 1, 5, true},  {"a", 0, 3, true},  {"", 1, 3, true},
                        {"a", 1, -1, true}};
  for (const auto& c : cases) {
    Directory d;
    auto add = d.AddIP(c.ip, c.id, c.group);
    auto rm = d.RemoveIP(c.ip, c.id, c.group);
    EXPECT_EQ(static_cast<bool>(add), c.refused) << c.ip << " " << c.id << " " << c.group;
    EXPECT_EQ(static_cast<bool>(rm), c.refused);
    if (c.refused) {
      EXPECT_EQ(add.Text(), "ill-arguments");
    }
  }
  Directory d;
  d.AddIP("a", 1, 3);
  // Adding an address twice keeps it once, and the order of first entry is preserved.
  d.AddIP("a", 1, 3);
  d.AddIP("b", 1, 3);
  EXPECT_EQ(d.Copy().groups[kWhite].Map.at(1)->IPs, (std::vector<std::string>{"a", "b"}));
  // The last address of a hall that never joined leaves an empty entry.
  d.RemoveIP("a", 1, 3);
  d.RemoveIP("b", 1, 3);
  ASSERT_TRUE(d.Copy().groups[kWhite].Map.count(1));
  EXPECT_TRUE(d.Copy().groups[kWhite].Map.at(1)->IPs.empty());
}

TEST(HallDirectory, ReconnectAddresses) {
  Directory d;
  log::Capture cap;
  d.SetReconnectIP("ip", "9.9.9.9");
  d.SetReconnectIP("other", "9.9.9.9");
  d.SetReconnectIP("ip", "");
  // Only the key "ip" has an effect. An empty address is appended like any other instead of
  // clearing the list.
  EXPECT_EQ(d.Copy().reconnectIPs, (std::vector<std::string>{"9.9.9.9", ""}));
  auto text = cap.Text();
  EXPECT_NE(text.find("set reconnect ip: [9.9.9.9]"), std::string::npos) << text;
  size_t n = 0;
  // Each matching line adds 1. Three calls give two lines, so the ignored key logs nothing.
  for (const auto& l : cap.Lines()) n += l.find("set reconnect ip") != std::string::npos;
  EXPECT_EQ(n, 2u);
}

TEST(HallDirectory, IPGroupAnswer) {
  Directory d;
  // Hall 12 joins before the merge, so the merge itself must list it; hall 13 has to wait for its
  // join.
  d.JoinIn(12, "1.1.1.1", 1);
  ASSERT_FALSE(d.MergeIPGroups(R"({
    "ipSafeMode": {"12": ["s1", 5, "s2"], "13": ["t"]},
    "ipBlackGroup": {"12": [1, 2]},
    "ipWhiteGroup": {"x": ["zero"], "12": "not an array"},
    "ipUnkownGroup": {"12": ["u"]},
    "ipOther": {"12": ["o"]},
    "reconnect": "r1",
    "second": "r1",
    "n": 5, "arr": ["a"], "b": true, "z": null})"));
  Snapshot s = d.Copy();
  // The number 5 between the two strings is skipped without losing its neighbours.
  EXPECT_EQ(s.groups[kSafe].Map.at(12)->IPs, (std::vector<std::string>{"s1", "s2"}));
  EXPECT_EQ(list(s, kSafe), std::vector<uint32_t>{12});  // 13 has not joined
  EXPECT_TRUE(s.groups[kSafe].Map.count(13));
  // An array without a single string creates no entry at all.
  EXPECT_FALSE(s.groups[kBlack].Map.count(12));
  // The key "x" is not a number and reads as hall 0.
  EXPECT_EQ(s.groups[kWhite].Map.at(0)->IPs, std::vector<std::string>{"zero"});
  EXPECT_FALSE(s.groups[kWhite].Map.count(12));
  EXPECT_EQ(list(s, kUnknown), std::vector<uint32_t>{12});
  // Top-level strings become reconnect addresses whatever their key, repeats included; the number,
  // array, boolean and null add nothing.
  EXPECT_EQ(s.reconnectIPs, (std::vector<std::string>{"r1", "r1"}));
  // 13 enters its list when it joins.
  d.JoinIn(13, "2.2.2.2", 2);
  EXPECT_EQ(list(d.Copy(), kSafe), (std::vector<uint32_t>{12, 13}));
}

TEST(HallDirectory, FetchRequestAndErrors) {
  struct Case {
    const char* name;
    int deployType;
    utils::Result<std::string> answer;
    const char* wantErr;  // nullptr: success
    bool requested;
  };
  const std::vector<Case> cases = {
      {"ok", 0, std::string(R"({"x":"r"})"), nullptr, true},
      {"mini-game deployment makes no request", 1, std::string("{}"), nullptr, false},
      {"http error unchanged", 0, utils::Error("404 Not Found"), "404 Not Found", true},
      {"not json", 0, std::string("nope"), "invalid json in ip group answer", true},
      {"not an object", 0, std::string("[1]"), "ip group answer is not a json object", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Directory d;
    // In the template %d takes the login-server ID and %% becomes a single percent sign, hence
    // "id=77&x=%" below.
    d.Init(Options{.deployType = c.deployType, .ipGroupURL = "http://h/ipgroup?id=%d&x=%%"});
    std::string url;
    // The getter records the URL, so a URL still empty afterwards proves that no request was made.
    auto err = d.Fetch(77, [&](const std::string& u) {
      url = u;
      return c.answer;
    });
    EXPECT_EQ(!url.empty(), c.requested);
    if (c.requested) {
      EXPECT_EQ(url, "http://h/ipgroup?id=77&x=%");
    }
    if (c.wantErr) {
      EXPECT_EQ(err.Text(), c.wantErr);
      EXPECT_TRUE(d.Copy().reconnectIPs.empty());
    } else {
      EXPECT_FALSE(err) << err.Text();
    }
  }
}

TEST(HallDirectory, InitEntersMiniGameIDs) {
  Directory d;
  d.Init(Options{.miniGameIDs = {1, 2, 2}});
  Snapshot s = d.Copy();
  // The repeated ID 2 collapses into one entry. Both entries stay null and unlisted until their
  // halls join.
  EXPECT_EQ(s.groups[kMini].Map.size(), 2u);
  EXPECT_FALSE(s.groups[kMini].Map.at(1));
  EXPECT_TRUE(s.groups[kMini].List.empty());
}

}  // namespace
}  // namespace brisend::hall
