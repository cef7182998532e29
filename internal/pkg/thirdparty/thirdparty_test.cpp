#include "internal/pkg/thirdparty/thirdparty.h"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include "configs/configs.h"
#include "internal/pkg/prometheus/prometheus.h"

namespace brisend::thirdparty {
namespace {

class FakeVerifier : public Thirdpartyer {
 public:
  explicit FakeVerifier(bool fail) : fail_(fail) {}
  utils::Error Config(std::string_view section) override {
    section_ = std::string(section);
    return {};
  }
  boost::asio::awaitable<VerifyOutcome> Verify(Params& p) override {
    if (fail_) co_return VerifyOutcome{std::nullopt, utils::Error("refused")};
    Result r;
    r.UserName = "u" + p.Get("id");
    co_return VerifyOutcome{std::move(r), {}};
  }
  std::string section_;

 private:
  bool fail_;
};

TEST(Params, FirstValueAndSetReplaces) {
  Params p;
  p.Add("type", "a");
  p.Add("type", "b");
  p.Set("empty", "");
  EXPECT_EQ(p.Get("type"), "a");
  EXPECT_EQ(p.Get("empty"), "");
  EXPECT_EQ(p.Get("absent"), "");
  p.Set("type", "qq");
  EXPECT_EQ(p.Get("type"), "qq");
  EXPECT_EQ(p.RawParams["type"].size(), 1u);
  p.Del("type");
  EXPECT_EQ(p.RawParams.count("type"), 0u);
}

TEST(Registry, KeysAreExactAndDistinct) {
  ResetForTest();
  auto xiaomi = std::make_shared<FakeVerifier>(false);
  auto gold = std::make_shared<FakeVerifier>(false);
  Set("xiaomi", xiaomi);
  Set("gold", gold);
  Set("wechat", std::make_shared<FakeVerifier>(false));
  ASSERT_NE(Get("xiaomi"), nullptr);
  ASSERT_NE(Get("gold"), nullptr);
  EXPECT_NE(&Get("xiaomi")->Wrapped(), &Get("gold")->Wrapped());
  EXPECT_EQ(Get("Wechat"), nullptr);
  EXPECT_EQ(Get("wechat")->PrometheusMethod(), "tp_verify_wechat");
  auto keys = configs::ConfigCallbackKeys();
  EXPECT_NE(std::find(keys.begin(), keys.end(), "gold"), keys.end());

  // The section parser entered in configs reaches the verifier's own Config.
  ASSERT_FALSE(configs::InitThirdPartyText("userfrom: {}\ngold:\n  appid: 7\n"));
  EXPECT_NE(gold->section_.find("appid: 7"), std::string::npos);
  EXPECT_TRUE(xiaomi->section_.empty());

  // A registration after the freeze changes nothing.
  Freeze();
  Set("late", std::make_shared<FakeVerifier>(false));
  EXPECT_EQ(Get("late"), nullptr);
  ResetForTest();
}

TEST(Registry, WrapperTimesEveryOutcome) {
  ResetForTest();
  prometheus::Metrics& m = prometheus::Metrics::Default();
  ASSERT_FALSE(m.Init("login", "tp", "test", true));
  Set("okchan", std::make_shared<FakeVerifier>(false));
  Set("badchan", std::make_shared<FakeVerifier>(true));
  boost::asio::io_context io;
  Params p;
  p.Set("id", "42");
  auto ok = boost::asio::co_spawn(io, Get("okchan")->Verify(p), boost::asio::use_future);
  auto bad = boost::asio::co_spawn(io, Get("badchan")->Verify(p), boost::asio::use_future);
  io.run();
  VerifyOutcome o = ok.get();
  ASSERT_TRUE(o.first.has_value());
  EXPECT_EQ(o.first->UserName, "u42");
  EXPECT_FALSE(o.second);
  VerifyOutcome b = bad.get();
  EXPECT_FALSE(b.first.has_value());
  EXPECT_EQ(b.second.Text(), "refused");
  const std::string text = m.Scrape();
  EXPECT_NE(text.find("method=\"tp_verify_okchan\""), std::string::npos);
  EXPECT_NE(text.find("method=\"tp_verify_badchan\""), std::string::npos);
  ResetForTest();
}

}  // namespace
}  // namespace brisend::thirdparty
