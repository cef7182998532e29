// The trust family as a table of logins: identity refusals, account names, profile fields
// and user-from codes per key; the bilibili section.
#include "internal/thirdparty/trust/trust.h"

#include <gtest/gtest.h>

#include "configs/configs.h"
#include "libs/utils/digest.h"
#include "testkit/channelserver/await.h"

namespace brisend::tp::trust {
namespace {

using Query = std::vector<std::pair<std::string, std::string>>;

thirdparty::VerifyOutcome Login(std::string_view key, const Query& q) {
  thirdparty::ResetForTest();
  Register();
  thirdparty::Params p;
  p.NodeContext = nullptr;
  for (const auto& [k, v] : q) p.Add(k, v);
  return testkit::Await(thirdparty::Get(key)->Verify(p));
}

std::string Md5(std::string_view s) {
  return utils::Md5Sum(s);
}

TEST(Trust, Refusals) {
  struct Case {
    const char* key;
    Query q;
    const char* err;
  };
  const Case cases[] = {
      {"apple", {}, "param(uid) is required"},
      {"apple", {{"uid", ""}}, "param(uid) is required"},
      {"bdmg", {{"uid", "x"}}, "param(openid) is required"},
      {"bilibili", {}, "param(openid) is required"},
      {"facebook", {{"fid", ""}}, "params(fid) is required"},
      {"huawei", {{"playerid", "p"}}, "param(playerId) is required"},
      {"hxds", {}, "param(uid) is required"},
      {"hxds", {{"uid", "0"}}, "illegal param(uid): 0"},
      {"kuaigame", {{"userid", "u"}}, "param(userID) is required"},
      {"ttg", {{"token", "t"}}, "param(open_id) is required"},
      {"ttg", {{"open_id", "o"}, {"token", ""}}, "param(token) is required"},
      {"vivoh5", {}, "param(openid) is required"},
      {"xd", {{"xduid", ""}}, "param(xduid) is required"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.key);
    auto out = Login(c.key, c.q);
    EXPECT_FALSE(out.first);  // no Result, so the pipeline answers its default text
    EXPECT_EQ(out.second.Text(), c.err);
  }
}

TEST(Trust, AcceptedLogins) {
  ASSERT_FALSE(configs::InitThirdPartyText("userfrom:\n  vivo: 31\n  vivoh5: 32\n"));
  struct Case {
    const char* key;
    Query q;
    std::string user, openID, nick, avatar;
    int64_t sex;
    uint16_t from;
  };
  const std::string apple = Md5(Md5("u1"));
  const Case cases[] = {
      {"apple", {{"uid", "u1"}}, apple, Md5("u1"), apple, "", 1, 0},
      {"apple",
       {{"uid", "u1"}, {"nickname", "N"}, {"avatar", "x"}},
       apple,
       Md5("u1"),
       "N",
       "",
       1,
       0},
      {"bdmg",
       {{"openid", "o"}, {"gender", "1"}, {"avatarurl", "A"}},
       "bm" + Md5("o"),
       "",
       "bm" + Md5("o"),
       "A",
       1,
       0},
      {"bdmg",
       {{"openid", "o"}, {"gender", "01"}, {"avatarUrl", "A"}},
       "bm" + Md5("o"),
       "",
       "bm" + Md5("o"),
       "",
       0,
       0},
      {"bilibili", {{"openid", "o"}}, "biligameo", "o", "biligame", "", 0, 0},
      {"bilibili", {{"openid", "o"}, {"username", "abc"}}, "biligameo", "o", "abc", "", 0, 0},
      // 8 bytes, even when that cuts a character: "中文字" is 9 bytes.
      {"bilibili",
       {{"openid", "o"}, {"username", "中文字"}},
       "biligameo",
       "o",
       std::string("中文字").substr(0, 8),
       "",
       0,
       0},
      {"facebook", {{"fid", "f1"}, {"userName", "F"}}, "fb-f1", "f1", "F", "", 1, 0},
      {"huawei", {{"playerId", "p1"}}, "hwp1", "p1", "hwp1", "", 1, 0},
      {"hxds", {{"uid", "00"}, {"uname", "H"}}, "hxds00", "00", "H", "", 1, 0},
      {"kuaigame", {{"userID", "k1"}, {"avatarUrl", "K"}}, "k1", "k1", "", "K", 0, 0},
      {"ttg",
       {{"open_id", "t1"}, {"token", "anything"}, {"avatar", "T"}},
       "ttg" + Md5("t1"),
       "",
       "ttg" + Md5("t1"),
       "T",
       0,
       0},
      // vivoh5 takes the code of "vivo", not its own.
      {"vivoh5",
       {{"openid", "v1"}, {"avatar", "V"}},
       "vv" + Md5("v1"),
       Md5("v1"),
       "vv" + Md5("v1"),
       "V",
       1,
       31},
      {"xd",
       {{"xduid", "x1"}, {"sex", "2"}, {"avater_url", "X"}},
       "xd" + Md5("x1"),
       "",
       "xd" + Md5("x1"),
       "X",
       0,
       0},
      {"xd",
       {{"xduid", "x1"}, {"sex", "1"}, {"nick_name", "n"}},
       "xd" + Md5("x1"),
       "",
       "n",
       "",
       1,
       0},
      {"xd", {{"xduid", "x1"}, {"sex", "abc"}}, "xd" + Md5("x1"), "", "xd" + Md5("x1"), "", 1, 0},
      {"xd", {{"xduid", "x1"}}, "xd" + Md5("x1"), "", "xd" + Md5("x1"), "", 1, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.key);
    auto out = Login(c.key, c.q);
    ASSERT_FALSE(out.second) << out.second.Text();
    ASSERT_TRUE(out.first);
    const thirdparty::Result& r = *out.first;
    EXPECT_EQ(r.UserName, c.user);
    EXPECT_EQ(r.OpenID, c.openID);
    EXPECT_EQ(r.NickName, c.nick);
    EXPECT_EQ(r.AvatarURL, c.avatar);
    EXPECT_EQ(r.Sex, c.sex);
    EXPECT_EQ(r.UserFrom, c.from);
    EXPECT_TRUE(r.Msg.empty());
    EXPECT_TRUE(r.UnionID.empty());
    EXPECT_TRUE(r.Custom.empty());
    EXPECT_FALSE(r.AfterLogin);
  }
  ASSERT_FALSE(configs::InitThirdPartyText(""));
}

TEST(Trust, SectionsAndTable) {
  thirdparty::ResetForTest();
  Register();
  EXPECT_EQ(MemberCount(), 10u);
  // Settings-free members accept any section text.
  EXPECT_FALSE(thirdparty::Get("apple")->Config("- not: [a mapping\n"));
  auto& bili = dynamic_cast<Verifier&>(thirdparty::Get("bilibili")->Wrapped());
  ASSERT_FALSE(
      bili.Config("verify_url: https://bili/v\napps:\n  1001: {app_id: 7, merchant_id: 8, "
                  "server_id: 9, key: k, secret: s}\n"));
  EXPECT_EQ(bili.VerifyURL(), "https://bili/v");
  ASSERT_EQ(bili.Apps().count(1001), 1u);
  EXPECT_EQ(bili.Apps().at(1001).ServerID, 9);
  EXPECT_EQ(bili.Apps().at(1001).Secret, "s");
  EXPECT_TRUE(bili.Config("apps:\n  game: {app_id: 1}\n"));
  EXPECT_TRUE(bili.Config("apps:\n  1: {app_id: x}\n"));
}

}  // namespace
}  // namespace brisend::tp::trust
