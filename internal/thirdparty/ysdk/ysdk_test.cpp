#include "internal/thirdparty/ysdk/ysdk.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <gtest/gtest.h>

#include "configs/configs.h"
#include "libs/utils/digest.h"

namespace brisend::tp::ysdk {
namespace {

thirdparty::VerifyOutcome VerifyQuery(std::map<std::string, std::string> q) {
  thirdparty::Params p;
  for (auto& [k, v] : q) p.Set(k, v);
  Ysdk y;
  boost::asio::io_context io;
  auto f = boost::asio::co_spawn(io, y.Verify(p), boost::asio::use_future);
  io.run();
  return f.get();
}

TEST(Ysdk, AccountSpaceByFrom) {
  ASSERT_FALSE(configs::InitThirdPartyText("userfrom:\n  qq: 23\n  ysdk: 24\n"));
  auto [qq, e1] = VerifyQuery({{"from", "qq"}, {"openid", "o1"}, {"sex", "1"}, {"avatar", "a"}, {"nickname", "n"}});
  ASSERT_FALSE(e1);
  EXPECT_EQ(qq->UserName, "qq" + ::utils::Md5Sum("o1"));
  EXPECT_EQ(qq->UserFrom, 23);
  EXPECT_EQ(qq->OpenID, "");
  EXPECT_EQ(qq->Sex, 1);
  EXPECT_EQ(qq->NickName, "n");
  auto [wx, e2] = VerifyQuery({{"from", "wechat"}, {"openid", "o1"}, {"sex", "2"}});
  ASSERT_FALSE(e2);
  EXPECT_EQ(wx->UserName, "wx" + ::utils::Md5Sum("o1"));
  EXPECT_EQ(wx->UserFrom, 24);
  EXPECT_EQ(wx->Sex, 0);
  EXPECT_EQ(wx->NickName.size(), 32u);

  EXPECT_EQ(VerifyQuery({{"from", "QQ"}, {"openid", "o1"}}).second.Text(), "illegal param(from): QQ");
  EXPECT_EQ(VerifyQuery({{"from", "qq"}}).second.Text(), "param(openid) is required");
}

}  // namespace
}  // namespace brisend::tp::ysdk
