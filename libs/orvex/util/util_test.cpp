// Create-once group and byte pools.
#include <gtest/gtest.h>

#include <boost/asio.hpp>

#include "libs/orvex/util/bytepool.h"
#include "libs/orvex/util/singleflight.h"
#include "testkit/rpcpeer/io_thread.h"

namespace asio = boost::asio;

namespace orvex {
namespace {

TEST(Pow2roundup, Values) {
  std::vector<std::pair<uint64_t, uint64_t>> cases = {{1, 1}, {2, 2}, {3, 4},  {4, 4},
                                                      {5, 8}, {8, 8}, {9, 16}, {1000, 1024}};
  for (auto [in, want] : cases) EXPECT_EQ(bytepool::Pow2roundup(in), want) << in;
}

TEST(BufferPool, GivesEmptyBuffers) {
  std::string b = bufferpool::Get();
  b = "data";
  bufferpool::Put(std::move(b));
  EXPECT_TRUE(bufferpool::Get().empty());
}

TEST(Singleflight, ConcurrentGetsShareOneMaker) {
  for (bool fail : {false, true}) {
    SCOPED_TRACE(fail);
    testkit::IoThread io;
    singleflight::Group<int> g;
    std::atomic<int> runs{0};
    asiox::Event gate(io.executor());
    auto maker = [&]() -> asio::awaitable<utils::Result<int>> {
      ++runs;
      co_await gate.Wait();
      if (fail) co_return utils::Error("dial failed");
      co_return 42;
    };
    auto f1 = io.Spawn([&]() { return g.Get("k", maker); });
    auto f2 = io.Spawn([&]() { return g.Get("k", maker); });
    // Both are inside Get before the maker may finish.
    io.Run([&]() -> asio::awaitable<void> {
      for (int i = 0; i < 100 && runs.load() == 0; ++i)
        co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
    });
    gate.Set();
    auto r1 = f1.get();
    auto r2 = f2.get();
    if (fail) {
      // A waiter that saw the failure may try once more itself; it fails the same way.
      EXPECT_LE(runs.load(), 2);
      EXPECT_EQ(r1.error().Text(), "dial failed");
      EXPECT_FALSE(r2);
      EXPECT_EQ(g.Size(), 0u);  // absent again
    } else {
      EXPECT_EQ(runs.load(), 1);
      EXPECT_EQ(r1.value(), 42);
      EXPECT_EQ(r2.value(), 42);
      EXPECT_EQ(g.Size(), 1u);
    }
  }
}

TEST(Singleflight, CheckerRejectsCachedValue) {
  testkit::IoThread io;
  bool valid = true;
  singleflight::Group<int> g([&](const int&) { return valid; });
  int n = 0;
  auto maker = [&]() -> asio::awaitable<utils::Result<int>> { co_return ++n; };
  EXPECT_EQ(io.Run([&]() { return g.Get("k", maker); }).value(), 1);
  EXPECT_EQ(io.Run([&]() { return g.Get("k", maker); }).value(), 1);
  valid = false;
  EXPECT_EQ(io.Run([&]() { return g.Get("k", maker); }).value(), 2);
  g.Delete("k");
  valid = true;
  EXPECT_EQ(io.Run([&]() { return g.Get("k", maker); }).value(), 3);
}

}  // namespace
}  // namespace orvex
