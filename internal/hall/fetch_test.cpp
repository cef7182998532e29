// The IP-group fetch over real HTTP against the test stub.
#include <gtest/gtest.h>

#include "internal/hall/hall.h"
#include "testkit/httpstub/httpstub.h"

namespace brisend::hall {
namespace {

TEST(HallFetch, OverHTTP) {
  testkit::HttpStub stub;
  stub.Set("/ipgroup", {.body = R"({"ipWhiteGroup":{"5":["w1"]},"r":"9.9.9.9"})"});
  stub.Set("/broken", {.status = 500, .body = "oops"});
  stub.Set("/slow", {.hang = true});

  Directory d;
  d.Init(Options{.ipGroupURL = stub.URL("/ipgroup?id=%d")});
  d.JoinIn(5, "1.1.1.1", 1);
  ASSERT_FALSE(d.Fetch(31, HTTPGetter()));
  auto reqs = stub.Requests();
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].method, "GET");
  EXPECT_EQ(reqs[0].query, "id=31");
  Snapshot s = d.Copy();
  EXPECT_EQ(s.groups[GroupTypeWhite - 1].List, std::vector<uint32_t>{5});
  EXPECT_EQ(s.reconnectIPs, std::vector<std::string>{"9.9.9.9"});

  Directory e;
  e.Init(Options{.ipGroupURL = stub.URL("/broken")});
  EXPECT_EQ(e.Fetch(1, HTTPGetter()).Text(), "500 Internal Server Error");

  Directory f;
  f.Init(Options{.ipGroupURL = stub.URL("/slow")});
  auto err = f.Fetch(1, HTTPGetter(std::chrono::milliseconds(300)));
  EXPECT_TRUE(err);
  EXPECT_TRUE(f.Copy().reconnectIPs.empty());
}

}  // namespace
}  // namespace brisend::hall
