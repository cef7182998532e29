// The request's own hooks: redirects left to the caller, and the check of each address a
// request is about to connect to (which also keeps such a request direct and unshared).
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <atomic>

#include "internal/pkg/httpclient/engine.h"
#include "testkit/httpstub/httpstub.h"

namespace hc = brisend::httpclient;

namespace {

std::atomic<int> g_asked{0};
bool Refuse(const sockaddr*) {
  ++g_asked;
  return false;
}
bool AllowLoopbackV4(const sockaddr* sa) {
  ++g_asked;
  if (sa->sa_family != AF_INET) return false;
  return ntohl(reinterpret_cast<const sockaddr_in*>(sa)->sin_addr.s_addr) == INADDR_LOOPBACK;
}

}  // namespace

TEST(RequestHooks, RedirectLeftToTheCaller) {
  testkit::HttpStub stub;
  stub.Set("/from", {.status = 302, .headers = {{"Location", "/to"}}});
  stub.Set("/to", {.status = 200, .body = "there"});
  hc::Request r;
  r.url = stub.URL("/from");
  r.follow_redirects = false;
  auto res = hc::Perform(r, hc::Transport{});
  ASSERT_TRUE(res) << res.error().Text();
  EXPECT_EQ(res->status_code, 302);
  EXPECT_EQ(res->Header("Location"), "/to");
  EXPECT_EQ(stub.Count("/to"), 0u);
  r.follow_redirects = true;
  res = hc::Perform(r, hc::Transport{});
  ASSERT_TRUE(res) << res.error().Text();
  EXPECT_EQ(res->body, "there");
}

TEST(RequestHooks, PeerCheckedBeforeConnecting) {
  testkit::HttpStub stub;
  stub.Set("/x", {.status = 200, .body = "ok"});
  hc::Request r;
  r.url = stub.URL("/x?secret=1");
  r.allow_peer = &Refuse;
  g_asked = 0;
  auto res = hc::Perform(r, hc::Transport{});
  ASSERT_FALSE(res);
  EXPECT_NE(res.error().Text().find("peer address not allowed"), std::string::npos)
      << res.error().Text();
  EXPECT_EQ(res.error().Text().find("secret"), std::string::npos);
  EXPECT_GE(g_asked.load(), 1);
  EXPECT_EQ(stub.Requests().size(), 0u);

  // Allowed: every request connects anew and is asked again (a reused connection would skip
  // the check).
  r.allow_peer = &AllowLoopbackV4;
  g_asked = 0;
  for (int i = 0; i < 2; ++i) {
    res = hc::Perform(r, hc::Transport{});
    ASSERT_TRUE(res) << res.error().Text();
    EXPECT_EQ(res->body, "ok");
  }
  EXPECT_EQ(g_asked.load(), 2);
}
