// Every channel key is registered (with a section parser and a circuit-breaker resource);
// a key whose verifier is not built refuses with the frame's refusal.
#include "internal/thirdparty/register_all.h"

#include <gtest/gtest.h>

#include <set>

#include "configs/configs.h"
#include "internal/pkg/thirdparty/thirdparty.h"
#include "internal/thirdparty/frame/keys.h"
#include "internal/thirdparty/frame/unavailable.h"
#include "testkit/channelserver/await.h"

namespace brisend::tp {
namespace {

TEST(RegisterAll, EveryKeyOfTheTable) {
  thirdparty::ResetForTest();
  RegisterAll();
  std::vector<std::string> want;
  for (const ChannelKey& k : ChannelKeys()) want.emplace_back(k.key);
  ASSERT_EQ(want.size(), 49u);
  EXPECT_TRUE(std::is_sorted(want.begin(), want.end()));
  EXPECT_EQ(std::set<std::string>(want.begin(), want.end()).size(), 49u);
  EXPECT_EQ(thirdparty::Keys(), want);
  // Each key also has its section parser, which makes it a circuit-breaker resource.
  auto cb = configs::ConfigCallbackKeys();
  for (const auto& k : want) EXPECT_TRUE(std::binary_search(cb.begin(), cb.end(), k)) << k;
  // xiaomi and gold: one package, two instances.
  EXPECT_NE(&thirdparty::Get("xiaomi")->Wrapped(), &thirdparty::Get("gold")->Wrapped());
  for (const ChannelKey& k : ChannelKeys()) {
    EXPECT_EQ(FindChannelKey(k.key), &k);
    EXPECT_FALSE(k.package.empty());
  }
  EXPECT_EQ(FindChannelKey("Wechat"), nullptr);
  EXPECT_EQ(FindChannelKey("lenovo"), nullptr);
}

TEST(RegisterAll, EveryKeyHasItsOwnVerifier) {
  thirdparty::ResetForTest();
  RegisterAll();
  for (const ChannelKey& k : ChannelKeys()) {
    auto* w = thirdparty::Get(k.key);
    ASSERT_NE(w, nullptr) << k.key;
    EXPECT_EQ(dynamic_cast<Unavailable*>(&w->Wrapped()), nullptr) << k.key;
  }
}

TEST(RegisterAll, UnavailableRefusesWithoutReplyText) {
  Unavailable u("somekey");
  EXPECT_FALSE(u.Config("whatever: [1]\n"));
  thirdparty::Params p;
  p.Set("openid", "o1");
  auto out = testkit::Await(u.Verify(p));
  EXPECT_FALSE(out.first);
  EXPECT_EQ(out.second.Text(), "somekey verifier is not available");
}

}  // namespace
}  // namespace brisend::tp
