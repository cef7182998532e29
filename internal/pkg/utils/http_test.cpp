// Outbound HTTP helpers against the local test server: success rule, URLs and bodies on the
// wire, headers libcurl must not add, deadlines, TLS verification, proxy variables.
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <cstdlib>

#include "internal/pkg/utils/http.h"
#include "libs/curlx/proxy.h"
#include "testkit/httpstub/httpstub.h"

namespace bu = brisend::utils;
namespace httpclient = brisend::httpclient;
using brisend::httpclient::Context;
using namespace std::chrono_literals;
using bu::StrMap;
using testkit::StubReply;

namespace {

// Runs one coroutine to completion on the calling thread and hands back its result. Each call
// builds its own io_context, so no work or state passes from one Await to the next.
template <class T>
T Await(boost::asio::awaitable<T> aw) {
  boost::asio::io_context io;
  // co_spawn needs a default-constructible result.
  auto wrap = [](boost::asio::awaitable<T> a) -> boost::asio::awaitable<std::optional<T>> {
    // The parameter is moved into this coroutine's frame, so the awaitable lives as long as the
    // coroutine that awaits it.
    co_return co_await std::move(a);
  };
  // co_spawn only queues the coroutine; io.run() below executes it and returns when no work is
  // left. Calling get() before run() would block for good, since no other thread drives io. An
  // exception thrown in the coroutine comes out of get().
  auto fut = boost::asio::co_spawn(io, wrap(std::move(aw)), boost::asio::use_future);
  io.run();
  return std::move(*fut.get());
}

// The time limit starts counting when this is called, so tests make a new context for each request
// instead of sharing one.
Context Ctx() {
  return Context::WithTimeout(10s);
}

// googletest builds a new fixture object for each test, so routes set on the stub and the requests
// it records do not carry over. The CA file is set before a test body makes its first call, which
// the TLS test needs for its good server.
struct Fixture : testing::Test {
  void SetUp() override {
    httpclient::SetCAFile(testkit::TestCA::File());
    stub.Set("/ok", StubReply{200, {}, "hello"});
  }
  testkit::HttpStub stub;
};

}  // namespace

using Http = Fixture;

TEST_F(Http, GetURLAndSuccessRule) {
  stub.Set("/nc", StubReply{204, {}, ""});
  stub.Set("/bad", StubReply{502, {}, "secret body"});
  auto body = Await(bu::Get(Ctx(), stub.URL("/ok"), {}, {}, false));
  ASSERT_TRUE(body) << body.error().Text();
  EXPECT_EQ(*body, "hello");
  EXPECT_EQ(stub.Requests().back().target, "/ok");

  EXPECT_TRUE(Await(bu::Get(Ctx(), stub.URL("/ok?x=2"), {{"a", "1"}}, {}, true)));
  EXPECT_EQ(stub.Requests().back().target, "/ok?x=2?a=1");
  EXPECT_TRUE(Await(bu::Get(Ctx(), stub.URL("/ok"), {{"k", "a&b=c"}}, {}, false)));
  EXPECT_EQ(stub.Requests().back().query, "k=a&b=c");

  // A 204 is returned as an error just like 502 and 404. The texts are compared whole, which also
  // proves that the 502 reply's body is not copied into the error. The path /none has no route
  // set, hence the 404.
  EXPECT_EQ(Await(bu::Get(Ctx(), stub.URL("/nc"), {}, {}, false)).error().Text(), "204 No Content");
  EXPECT_EQ(Await(bu::Get(Ctx(), stub.URL("/bad"), {}, {}, false)).error().Text(),
            "502 Bad Gateway");
  EXPECT_EQ(Await(bu::Get(Ctx(), stub.URL("/none"), {}, {}, false)).error().Text(),
            "404 Not Found");
}

TEST_F(Http, BodiesAndHeadersOnTheWire) {
  StrMap hdr = {{"x-custom-thing", "v"}, {"content-type", "application/json"}};
  // The body is large on purpose: libcurl can add "Expect: 100-continue" by itself to bigger POST
  // bodies, and a short body might not show it.
  ASSERT_TRUE(Await(bu::Post(Ctx(), stub.URL("/ok"), std::string(5000, 'x'), hdr, false)));
  auto r = stub.Requests().back();
  EXPECT_EQ(r.method, "POST");
  EXPECT_EQ(r.body.size(), 5000u);
  EXPECT_EQ(r.Header("Content-Length"), "5000");
  EXPECT_EQ(r.Header("X-Custom-Thing"), "v");
  EXPECT_EQ(r.Header("Content-Type"), "application/json");
  // Nothing the caller did not ask for.
  for (const char* h : {"Expect", "Accept"}) EXPECT_FALSE(r.Has(h)) << h;

  // An empty body must still announce its length as 0. libcurl gives a POST a form Content-Type by
  // default, so the check for its absence proves that the default is suppressed.
  ASSERT_TRUE(Await(bu::Post(Ctx(), stub.URL("/ok"), "", {}, true)));
  r = stub.Requests().back();
  EXPECT_EQ(r.Header("Content-Length"), "0");
  EXPECT_FALSE(r.Has("Content-Type"));

  // The pairs are given as b, a, c and must arrive sorted by key. The space becomes "+", "é"
  // becomes its two UTF-8 bytes %C3%A9, and "&" and "=" are escaped so that they cannot split the
  // pair. The form goes out chunked, which is why it has no Content-Length; an empty map is
  // chunked too.
  ASSERT_TRUE(Await(
      bu::PostMap(Ctx(), stub.URL("/ok"), {{"b", "2"}, {"a", "x y"}, {"c", "é&="}}, {}, false)));
  r = stub.Requests().back();
  EXPECT_EQ(r.body, "a=x+y&b=2&c=%C3%A9%26%3D");
  EXPECT_TRUE(r.chunked);
  EXPECT_FALSE(r.Has("Content-Length"));
  EXPECT_FALSE(r.Has("Content-Type"));
  ASSERT_TRUE(Await(bu::PostMap(Ctx(), stub.URL("/ok"), {}, {}, true)));
  EXPECT_TRUE(stub.Requests().back().chunked);
  EXPECT_EQ(stub.Requests().back().body, "");

  ASSERT_TRUE(Await(bu::Get(Ctx(), stub.URL("/ok"), {}, {}, false)));
  r = stub.Requests().back();
  for (const char* h : {"Expect", "Accept", "Content-Type", "Content-Length"})
    EXPECT_FALSE(r.Has(h)) << h;
}

TEST_F(Http, RefusedBeforeSending) {
  // Taken before the table is built, because the calls run inside the table's initializers and are
  // finished when the loop starts. An equal count at the end proves that none of them reached the
  // stub.
  size_t before = stub.Requests().size();
  struct Case {
    const char* name;
    ::utils::Result<std::string> res;
    const char* want;
  };
  const Case cases[] = {
      {"no context", Await(bu::Get(Context(), stub.URL("/ok"), {}, {}, false)), "nil Context"},
      {"bad url", Await(bu::Post(Ctx(), "http://[bad/?token=1", "x", {}, false)), "parse"},
      {"bad url form", Await(bu::PostMap(Ctx(), "::nope", {}, {}, false)), "parse"},
      {"other scheme", Await(bu::Get(Ctx(), "file:///etc/passwd", {}, {}, false)),
       "unsupported protocol"},
      {"header injection",
       Await(bu::Get(Ctx(), stub.URL("/ok"), {}, {{"X-A", "1\r\nX-B: 2"}}, false)),
       "invalid header"},
      {"past deadline", Await(bu::Get(Context::WithTimeout(-1s), stub.URL("/ok"), {}, {}, false)),
       "deadline"},
  };
  for (const auto& c : cases) {
    ASSERT_FALSE(c.res) << c.name;
    EXPECT_NE(c.res.error().Text().find(c.want), std::string::npos)
        << c.name << ": " << c.res.error().Text();
    // The malformed URL carries token=1, and its parse error must not repeat it.
    EXPECT_EQ(c.res.error().Text().find("token=1"), std::string::npos) << c.name;
  }
  EXPECT_EQ(stub.Requests().size(), before);
}

TEST_F(Http, DeadlineEndsASlowCall) {
  stub.Set("/slow", StubReply{200, {}, "late", {}, true});
  auto res = Await(bu::Get(Context::WithTimeout(300ms), stub.URL("/slow?sig=abc"), {}, {}, false));
  ASSERT_FALSE(res);
  EXPECT_NE(res.error().Text().find("context deadline exceeded"), std::string::npos)
      << res.error().Text();
  // The error names the URL so the slow call can be identified, but with the query cut off:
  // "/slow" is present and "sig=abc" is not.
  EXPECT_NE(res.error().Text().find(stub.URL("/slow")), std::string::npos);
  EXPECT_EQ(res.error().Text().find("sig=abc"), std::string::npos);
}

// Unlike Get and Post, these two report a 500 as a successful result and leave the status to the
// caller. An error from them therefore means that no response was obtained.
TEST_F(Http, HTTPRequestAndFastGetCheckNoStatus) {
  stub.Set("/err", StubReply{500, {{"X-R", "1"}}, "oops"});
  httpclient::Request req;
  req.method = "PUT";
  req.url = stub.URL("/err");
  req.body = "data";
  req.has_body = true;
  auto res = Await(bu::HTTPRequest(req));
  ASSERT_TRUE(res) << res.error().Text();
  EXPECT_EQ(res->status_code, 500);
  EXPECT_EQ(res->body, "oops");
  // The stub sent "X-R", so finding it as "x-r" shows that response header lookup ignores case.
  EXPECT_EQ(res->Header("x-r"), "1");
  EXPECT_EQ(stub.Requests().back().method, "PUT");

  auto fast = Await(bu::FastGet(stub.URL("/err"), {{"q", "1"}}, {{"X-H", "h"}}));
  ASSERT_TRUE(fast) << fast.error().Text();
  EXPECT_EQ((*fast)->status_code, 500);
  EXPECT_EQ(stub.Requests().back().target, "/err?q=1");
  EXPECT_EQ(stub.Requests().back().Header("X-H"), "h");
  // This hands the response over, so it has to come after the last read through fast.
  httpclient::PutResponse(std::move(*fast));
}

// The last argument of the helpers must not relax certificate checks. One server is valid, one has
// an untrusted certificate and one has a certificate for another host name; both bad ones must
// fail with either flag value.
TEST_F(Http, TlsVerifiedWhateverTheFlag) {
  testkit::HttpStub good(testkit::HttpStub::Options{.tls = true});
  testkit::HttpStub untrusted(testkit::HttpStub::Options{.tls = true, .untrusted_cert = true});
  testkit::HttpStub wrong_name(
      testkit::HttpStub::Options{.tls = true, .cert_names = {"other.invalid"}});
  for (auto* s : {&good, &untrusted, &wrong_name}) s->Set("/ok", StubReply{200, {}, "tls"});
  EXPECT_EQ(*Await(bu::Post(Ctx(), good.URL("/ok"), "x", {}, true)), "tls");
  EXPECT_EQ(*Await(bu::Get(Ctx(), good.URL("/ok"), {}, {}, false)), "tls");
  for (auto* s : {&untrusted, &wrong_name}) {
    for (bool flag : {true, false}) {
      EXPECT_FALSE(Await(bu::Post(Ctx(), s->URL("/ok"), "x", {}, flag)));
      EXPECT_FALSE(Await(bu::PostMap(Ctx(), s->URL("/ok"), {}, {}, flag)));
    }
    EXPECT_FALSE(Await(bu::Get(Ctx(), s->URL("/ok"), {}, {}, true)));
    // Zero recorded requests shows that the calls failed in the handshake, before any HTTP data
    // was sent.
    EXPECT_EQ(s->Requests().size(), 0u);
  }
}

TEST(HttpProxy, EnvironmentRules) {
  struct Case {
    std::vector<std::pair<const char*, const char*>> env;
    const char* url;
    const char* want;
  };
  // An empty want means a direct connection. HTTP_PROXY does not apply to https URLs, and loopback
  // hosts bypass it. A NO_PROXY entry covers the domain and its subdomains, with or without a
  // leading dot, and "*" covers every host. Matching respects label boundaries, so "ample.com"
  // does not exempt example.com.
  const Case cases[] = {
      {{{"HTTP_PROXY", "http://p:1"}}, "http://example.com/", "http://p:1"},
      {{{"http_proxy", "http://lower:1"}}, "http://example.com/", "http://lower:1"},
      {{{"HTTPS_PROXY", "http://s:1"}}, "https://example.com/", "http://s:1"},
      {{{"HTTP_PROXY", "http://p:1"}}, "https://example.com/", ""},
      {{{"HTTP_PROXY", "http://p:1"}}, "http://127.0.0.1:8080/", ""},
      {{{"HTTP_PROXY", "http://p:1"}}, "http://localhost/", ""},
      {{{"HTTP_PROXY", "http://p:1"}, {"NO_PROXY", "example.com"}}, "http://a.example.com/", ""},
      {{{"HTTP_PROXY", "http://p:1"}, {"no_proxy", ".example.com"}}, "http://example.com/", ""},
      {{{"HTTP_PROXY", "http://p:1"}, {"NO_PROXY", "other.com, *"}}, "http://x.org/", ""},
      {{{"HTTP_PROXY", "http://p:1"}, {"NO_PROXY", "ample.com"}},
       "http://example.com/",
       "http://p:1"},
  };
  const char* all[] = {"HTTP_PROXY",  "http_proxy", "HTTPS_PROXY",
                       "https_proxy", "NO_PROXY",   "no_proxy"};
  for (const auto& c : cases) {
    // Clearing all six names first keeps the machine's own settings and the previous case from
    // deciding the result. ProxyFor has to read the environment on each call for this loop to
    // work.
    for (const char* n : all) unsetenv(n);
    for (const auto& [k, v] : c.env) setenv(k, v, 1);
    EXPECT_EQ(curlx::ProxyFor(c.url), c.want) << c.url;
  }
  // Later tests in the same process would otherwise inherit the last case's proxy.
  for (const char* n : all) unsetenv(n);
}

// A proxy set in the environment is used for a plain-HTTP call: the stub plays the proxy and
// sees the absolute URL; with isHttps the Post goes direct and the proxy sees nothing.
TEST(HttpProxy, PlainCallsGoThroughTheProxy) {
  testkit::HttpStub proxy;
  // A default reply is needed because the request target is an absolute URL, not a path registered
  // with Set.
  proxy.SetDefault(StubReply{200, {}, "via proxy"});
  setenv("HTTP_PROXY", proxy.BaseURL().c_str(), 1);
  // Names under .invalid never resolve, so this call can succeed only through the proxy, and the
  // direct Post below has to fail.
  auto res = Await(bu::Get(Ctx(), "http://upstream.invalid/x", {}, {}, false));
  ASSERT_TRUE(res) << res.error().Text();
  EXPECT_EQ(*res, "via proxy");
  ASSERT_EQ(proxy.Requests().size(), 1u);
  EXPECT_EQ(proxy.Requests()[0].target, "http://upstream.invalid/x");
  EXPECT_FALSE(Await(bu::Post(Ctx(), "http://upstream.invalid/x", "d", {}, true)));
  EXPECT_EQ(proxy.Requests().size(), 1u);
  unsetenv("HTTP_PROXY");
}

TEST(HttpForm, Encoding) {
  EXPECT_EQ(bu::EncodeForm({{"b", "2"}, {"a", "x y"}}), "a=x+y&b=2");
  // Only "-", "_", "." and "~" stay as they are among these marks; "*" and "/" are escaped.
  EXPECT_EQ(bu::EncodeForm({{"k", "-_.~*/"}}), "k=-_.~%2A%2F");
  EXPECT_EQ(bu::BuildGetURL("http://h/p", {}), "http://h/p");
  EXPECT_EQ(httpclient::CanonicalHeaderKey("x-custom-THING"), "X-Custom-Thing");
  // A space is not allowed in a header name, so such a key comes back unchanged instead of being
  // recased.
  EXPECT_EQ(httpclient::CanonicalHeaderKey("bad key"), "bad key");
}
