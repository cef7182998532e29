// The test server itself: scripts per path, the request log, HEAD, broken-off bodies, TLS.
#include <gtest/gtest.h>

#include "libs/badwords/fetch.h"
#include "testkit/httpstub/httpstub.h"

using testkit::HttpStub;
using testkit::StubReply;

namespace {
utils::Result<badwords::FetchResult> Fetch(const char* method, const std::string& url) {
  badwords::FetchOptions opt;
  opt.ca_file = testkit::TestCA::File();
  opt.timeout = std::chrono::seconds(10);
  return badwords::Fetch(method, url, opt);
}
}  // namespace

TEST(HttpStub, ScriptsAndLog) {
  for (bool tls : {false, true}) {
    HttpStub s(HttpStub::Options{.tls = tls});
    s.SetSequence("/seq", {StubReply{201, {{"X-A", "1"}}, "first"}, StubReply{202, {}, "second"}});
    s.Set("/cut", StubReply{200, {}, "0123456789", {}, false, true});
    auto a = Fetch("GET", s.URL("/seq?q=1"));
    auto b = Fetch("GET", s.URL("/seq"));
    auto c = Fetch("GET", s.URL("/seq"));
    ASSERT_TRUE(a && b && c);
    EXPECT_EQ(a->status, 201);
    EXPECT_EQ(a->body, "first");
    EXPECT_EQ(a->Header("x-a"), "1");
    EXPECT_EQ(b->status, 202);
    EXPECT_EQ(c->body, "second");  // the last reply repeats
    auto h = Fetch("HEAD", s.URL("/seq"));
    ASSERT_TRUE(h);
    EXPECT_EQ(h->Header("Content-Length"), "6");
    EXPECT_EQ(h->body, "");
    EXPECT_EQ(Fetch("GET", s.URL("/none"))->status, 404);
    EXPECT_FALSE(Fetch("GET", s.URL("/cut")));  // announced 10 bytes, sent 5
    auto log = s.Requests();
    ASSERT_EQ(log.size(), 6u);
    EXPECT_EQ(log[0].target, "/seq?q=1");
    EXPECT_EQ(log[0].path, "/seq");
    EXPECT_EQ(log[0].query, "q=1");
    EXPECT_EQ(log[3].method, "HEAD");
    EXPECT_EQ(s.Count("/seq"), 4u);
  }
}

TEST(HttpStub, UntrustedAndWrongNameCertificatesAreRefused) {
  HttpStub untrusted(HttpStub::Options{.tls = true, .untrusted_cert = true});
  HttpStub wrong(HttpStub::Options{.tls = true, .cert_names = {"other.invalid"}});
  EXPECT_FALSE(Fetch("GET", untrusted.URL("/")));
  EXPECT_FALSE(Fetch("GET", wrong.URL("/")));
  EXPECT_TRUE(untrusted.Requests().empty());
}
