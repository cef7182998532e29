/*
 * Checks that login data is sealed with a key fetched through the lookup on first use and reused
 * after that, and that an empty text and an error come back when no usable key can be had.
 * Registered keys outlast a call, so the tests use different application IDs to keep clear of each
 * other.
 */
#include "internal/pkg/kestrix/kestrix.h"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <map>

#include "libs/kestrixsdk/openid.h"

namespace brisend::kestrix {
namespace {

namespace asio = boost::asio;

struct Fake {
  std::map<std::string, env::AppInfo> records;
  int lookups = 0;
  AppInfoLookup Lookup() {
    // The lambda is a coroutine, so its captured pointer lives in the function object, which must
    // outlast the awaited call; GenerateVirtualLoginData holds it as a parameter.
    return [this](std::string key) -> asio::awaitable<utils::Result<env::AppInfo>> {
      ++lookups;
      auto it = records.find(key);
      if (it == records.end()) co_return utils::Error("redis: nil");
      co_return it->second;
    };
  }
};

LoginData Gen(Fake& f, uint32_t app, uint32_t chan, uint32_t user) {
  asio::io_context ioc;
  auto fut = asio::co_spawn(
      ioc,
      GenerateVirtualLoginData("6ba7b810-9dad-11d1-80b4-00c04fd430c8", app, chan, user, f.Lookup()),
      asio::use_future);
  ioc.run();
  return fut.get();
}

TEST(KestrixLoginData, KeyLoadedOnFirstUseThenRegistered) {
  Fake f;
  const std::string key = "0123456789abcdef0123456789abcdef";
  f.records["app.71_3"].AppKey = key;
  auto first = Gen(f, 71, 3, 9001);
  EXPECT_FALSE(first.text.empty());
  EXPECT_FALSE(first.err) << first.err.Text();  // a key that loads is no error
  // Opens the text with a key built apart from the registry, which shows that the record's key did
  // the sealing.
  auto k = kestrixsdk::NewAESData(key).value();
  auto d = kestrixsdk::DecryptOpenIDDataWithKey(*k, first.text);
  ASSERT_TRUE(d);
  EXPECT_EQ(d->TraceID, "6ba7b810-9dad-11d1-80b4-00c04fd430c8");
  EXPECT_EQ(d->AppID, "71");
  EXPECT_EQ(d->ChannelID, "3");
  EXPECT_EQ(d->Method, "virtual");
  EXPECT_EQ(d->Ext, "9001");
  EXPECT_EQ(d->OpenID, "");
  EXPECT_GT(d->Timestamp, 0);
  auto second = Gen(f, 71, 3, 0);
  EXPECT_FALSE(second.err);
  EXPECT_EQ(f.lookups, 1);
  auto d2 = kestrixsdk::DecryptOpenIDDataWithKey(*k, second.text);
  ASSERT_TRUE(d2);
  EXPECT_EQ(d2->Ext, "0");
}

TEST(KestrixLoginData, NoUsableKeyGivesEmptyText) {
  Fake f;
  f.records["app.72_1"].AppKey = "";
  f.records["app.73_1"].AppKey = "twenty-byte-key-1234";
  // App 72 stops at the empty key, 73 has its key refused (AES takes 16, 24 or 32 bytes), and 74
  // fails in the lookup; each keeps the first seal's error.
  for (uint32_t app : {72u, 73u, 74u}) {  // empty key, 20-byte key, no record
    auto r = Gen(f, app, 1, 5);
    EXPECT_TRUE(r.text.empty()) << app;
    EXPECT_EQ(r.err, kestrixsdk::ErrAppKeyNotExistx()) << app;
  }
  EXPECT_EQ(kestrixsdk::LookupAESKey("73", "1"), nullptr);
}

}  // namespace
}  // namespace brisend::kestrix
