// The fast client's gate and time limit.
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_future.hpp>

#include "internal/pkg/httpclient/httpclient.h"
#include "testkit/httpstub/httpstub.h"

namespace hc = brisend::httpclient;
namespace asio = boost::asio;
using namespace std::chrono_literals;

TEST(Gate, ExtraCallerWaitsUntilATokenComesBack) {
  asio::io_context io;
  hc::Gate gate(2);
  int entered = 0;
  for (int i = 0; i < 3; ++i) {
    asio::co_spawn(
        io,
        [&]() -> asio::awaitable<void> {
          co_await gate.Acquire();
          ++entered;
        },
        asio::detached);
  }
  // Each spawned coroutine keeps io busy until it ends, so drive it with poll().
  for (int i = 0; i < 10; ++i) io.poll();
  EXPECT_EQ(entered, 2);  // the third waits, without limit
  EXPECT_EQ(gate.Free(), 0u);
  gate.Release();  // passes straight to the waiter
  io.run();
  EXPECT_EQ(entered, 3);
  EXPECT_EQ(gate.Free(), 0u);
  gate.Release();
  gate.Release();
  gate.Release();
  EXPECT_EQ(gate.Free(), 3u);
}

// A wait that loses an || race leaves the queue at once and takes no token later.
TEST(Gate, CancelledWaitLeavesTheQueue) {
  using namespace boost::asio::experimental::awaitable_operators;
  asio::io_context io;
  hc::Gate gate(1);
  int branch = -1;
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        co_await gate.Acquire();  // the one token, held
        asio::steady_timer stop(io, 50ms);
        auto r = co_await (gate.Acquire() || stop.async_wait(asio::use_awaitable));
        branch = static_cast<int>(r.index());
      },
      asio::detached);
  io.run();  // returns: the cancelled wait holds nothing
  EXPECT_EQ(branch, 1);
  EXPECT_EQ(gate.Free(), 0u);
  gate.Release();
  EXPECT_EQ(gate.Free(), 1u);  // not handed to the cancelled waiter
}

TEST(FastClient, TimeLimitAndTokenReturned) {
  testkit::HttpStub stub;
  stub.Set("/hang", testkit::StubReply{200, {}, "", {}, true});
  stub.Set("/ok", testkit::StubReply{201, {}, "fine"});
  auto client = hc::NewClient({[](hc::Options& o) { o.Concurrency = 1; }});
  asio::io_context io;
  std::string first_err;
  int second_status = 0;
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        auto r = co_await client->DoRequestWithTimeout(stub.URL("/hang"), hc::GetRequest(), 200ms);
        first_err = r ? "" : r.error().Text();
        // The token came back: a second request on a one-token client goes through.
        auto r2 = co_await client->DoRequestWithTimeout(stub.URL("/ok"), hc::GetRequest(), 5s);
        if (r2) second_status = (*r2)->status_code;
        if (r2) hc::PutResponse(std::move(*r2));
      },
      asio::detached);
  io.run();
  EXPECT_NE(first_err.find("timeout"), std::string::npos) << first_err;
  EXPECT_EQ(second_status, 201);
  EXPECT_EQ(client->gate().Free(), 1u);
  EXPECT_EQ(hc::DefaultClient().gate().Free(), hc::defaultRequestConcurrency);
  EXPECT_EQ(client->timeout(), hc::defaultRequestTimeout);
}

TEST(Engine, BodyCapAndRedirectSchemes) {
  testkit::HttpStub stub;
  stub.Set("/big", testkit::StubReply{200, {}, std::string(100, 'x')});
  stub.Set("/to-file", testkit::StubReply{302, {{"Location", "file:///etc/passwd"}}, ""});
  stub.Set("/to-ok", testkit::StubReply{302, {{"Location", "/big"}}, ""});
  hc::Request req;
  req.url = stub.URL("/big");
  hc::Transport tr;
  tr.max_body = 10;
  auto r = hc::Perform(req, tr);
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().Text().find("response body too large"), std::string::npos);
  tr.max_body = 100;
  EXPECT_TRUE(hc::Perform(req, tr));
  req.url = stub.URL("/to-ok");
  auto ok = hc::Perform(req, tr);
  ASSERT_TRUE(ok) << ok.error().Text();
  EXPECT_EQ(ok->status_code, 200);
  req.url = stub.URL("/to-file");
  EXPECT_FALSE(hc::Perform(req, tr));  // redirects stay on http and https
}
