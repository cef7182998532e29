// The channel-login records byte by byte: 21770 and 20507 as written, 21772 and 20508 as
// read (bytes laid out here by their offsets), and the success reply text.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "api/other/pipeline.h"
#include "api/other/upgrade.h"
#include "configs/configs.h"
#include "internal/pkg/utils/wire.h"

namespace brisend::other {
namespace {

using Bytes = std::vector<uint8_t>;

void PutN(Bytes& b, size_t at, uint64_t v, int width) {
  for (int i = 0; i < width; ++i) b[at + i] = static_cast<uint8_t>(v >> (8 * i));
}

void UseBrand(int64_t id, uint16_t client) {
  configs::EnvOpt opt;
  opt.Brand = configs::EntityBrand{};
  opt.Brand->ID = id;
  opt.Brand->Client = client;
  configs::SetEnvOpt(opt);
}

thirdparty::Params SessionParams() {
  thirdparty::Params p;
  p.NodeContext = std::make_shared<server::NodeContext>();
  p.NodeContext->Version = 0x0102030405060708ULL;
  p.NodeContext->AppID = 3;
  p.NodeContext->ChannelID = 4;
  p.NodeContext->ClientType = 0x0024;
  p.NodeContext->IP = 0x0A000001;
  return p;
}

TEST(LoginByOtherRequest, GoldenBytes) {
  UseBrand(2, 0x4000);
  auto p = SessionParams();
  p.Set("userid", "4294967297");
  thirdparty::Result r;
  r.UserName = std::string(200, 'x');
  r.UserFrom = 35;

  Bytes want(kRouteLoginByOtherSize, 0);
  PutN(want, 0, 1, 4);  // low 32 bits of 4294967297
  for (size_t i = 0; i < 128; ++i) PutN(want, 8 + 2 * i, 'x', 2);
  PutN(want, 288, 0x0102030405060708ULL, 8);
  PutN(want, 296, 3, 4);
  PutN(want, 300, 4, 4);
  PutN(want, 304, 35, 2);
  PutN(want, 306, 0x4024, 2);
  want[308] = 1;  // brand 2
  PutN(want, 312, 0x0A000001, 4);
  EXPECT_EQ(brisend::utils::ToBytes(NewMsgRouteLoginByOther(p, r)), want);

  // Another brand: no platform flag, its own client bits; a user ID that is no number is 0;
  // the name in UTF-16 with a surrogate pair.
  UseBrand(1, 0x8000);
  p.Set("userid", "12abc");
  r.UserName = "a\xF0\x9F\x98\x80";  // a, U+1F600
  auto got = brisend::utils::ToBytes(NewMsgRouteLoginByOther(p, r));
  ASSERT_EQ(got.size(), kRouteLoginByOtherSize);
  Bytes name(got.begin() + 8, got.begin() + 16);
  EXPECT_EQ(name, (Bytes{'a', 0, 0x3D, 0xD8, 0x00, 0xDE, 0, 0}));
  EXPECT_EQ(got[0] | got[1] | got[2] | got[3], 0);
  EXPECT_EQ(got[306] | got[307] << 8, 0x8024);
  EXPECT_EQ(got[308], 0);

  p.Set("userid", "-1");
  EXPECT_EQ(NewMsgRouteLoginByOther(p, r).UserID, 0xFFFFFFFFu);
}

// 291 fixed bytes of a 21772 reply.
Bytes Fixed(uint8_t result, uint32_t userID = 77, uint32_t hallID = 12) {
  Bytes b(kLoginByOtherReplyFixedSize, 0);
  const uint16_t name[] = {'w', 'x', 0xE9};
  for (size_t i = 0; i < 3; ++i) PutN(b, 2 * i, name[i], 2);
  PutN(b, 256, 35, 2);
  b[258] = result;
  PutN(b, 259, userID, 4);
  PutN(b, 263, hallID, 4);
  for (size_t i = 0; i < 16; ++i) b[267 + i] = static_cast<uint8_t>(0xC0 + i);
  PutN(b, 283, static_cast<uint64_t>(-5), 8);
  return b;
}

Bytes Cat(Bytes a, const Bytes& tail) {
  a.insert(a.end(), tail.begin(), tail.end());
  return a;
}

TEST(LoginByOtherReply, FixedPartAndTails) {
  struct Case {
    const char* name;
    Bytes body;
    std::string nickname;
    int32_t avatarID;
    uint8_t sex;
    std::string avatar, avatarHD;
    bool hasPassword;
  } cases[] = {
      {"exactly 291 bytes", Fixed(0), "", 0, 0, "", "", false},
      {"full tail",
       Cat(Fixed(0), {'n', 0, 0xE9, 0, 0, 0, 9, 0, 0, 0, 2, 'a', '1', 0, 'h', 0, 1}),
       "n\u00e9", 9, 2, "a1", "h", true},
      {"has-password other than 1 is false",
       Cat(Fixed(0), {'n', 0, 0, 0, 9, 0, 0, 0, 2, 0, 0, 7}), "n", 9, 2, "", "", false},
      {"nickname without its zero ends the tail",
       Cat(Fixed(0), {'n', 0, 'o', 0, 'p'}), "", 0, 0, "", "", false},
      {"two bytes left: no nickname, no avatar ID, sex and an empty avatar",
       Cat(Fixed(0), {3, 0}), "", 0, 3, "", "", false},
      {"under 4 bytes after the nickname: avatar ID skipped, sex read",
       Cat(Fixed(0), {'n', 0, 0, 0, 4, 'a', 0}), "n", 0, 4, "a", "", false},
      {"avatar without its zero ends the tail",
       Cat(Fixed(0), {'n', 0, 0, 0, 1, 0, 0, 0, 2, 'a', 'b'}), "n", 1, 2, "", "", false},
      {"HD avatar without its zero ends the tail",
       Cat(Fixed(0), {'n', 0, 0, 0, 1, 0, 0, 0, 2, 'a', 0, 'h'}), "n", 1, 2, "a", "", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto d = DecodeMsgRouteLoginByOtherReply(c.body);
    ASSERT_FALSE(d.err) << d.err.Text();
    ASSERT_TRUE(d.reply);
    EXPECT_EQ(d.reply->UserName, "wx\u00e9");
    EXPECT_EQ(d.reply->UserFrom, 35);
    EXPECT_EQ(d.reply->UserID, 77u);
    EXPECT_EQ(d.reply->HallID, 12u);
    EXPECT_EQ(d.reply->GUID.bytes[0], 0xC0);
    EXPECT_EQ(d.reply->GUID.bytes[15], 0xCF);
    EXPECT_EQ(d.reply->Weight, -5);
    EXPECT_EQ(d.reply->Nickname, c.nickname);
    EXPECT_EQ(d.reply->AvatarID, c.avatarID);
    EXPECT_EQ(d.reply->Sex, c.sex);
    EXPECT_EQ(d.reply->Avatar, c.avatar);
    EXPECT_EQ(d.reply->AvatarHD, c.avatarHD);
    EXPECT_EQ(d.reply->HasPassword, c.hasPassword);
  }
}

TEST(LoginByOtherReply, RefusalsAndShortBodies) {
  const std::string k7 = "return {status=7,msg=\"系统错误，请稍后重试7\"}";
  struct Case {
    const char* name;
    Bytes body;
    bool hasReply;
    std::string text, err;
  } cases[] = {
      {"under 259 bytes", Bytes(258, 0), false, k7, "bad message"},
      {"result 0 under 291 bytes", Fixed(0), false, k7, "bad message"},
      {"1 unknown account", Bytes(259, 0), true, k7, "1"},
      {"2", Fixed(2), true, "return {status=2,msg=\"密码错误\"}", "2"},
      {"3", Fixed(3), true, "return {status=3,msg=\"账号已登录\"}", "3"},
      {"4", Fixed(4), true, "return {status=4,msg=\"设备码不合法\"}", "4"},
      {"5 with the account ID", Fixed(5, 0, 4242), true,
       "return {status=5,msg=\"账号被封停，请联系客服(ID:4242)\"}", "5"},
      {"5 too short for the ID", Bytes(266, 0), true,
       "return {status=5,msg=\"账号被封停，请联系客服(ID:0)\"}", "5"},
      {"6", Fixed(6), true, "return {status=6,msg=\"没有可用的游戏大厅\"}", "6"},
      {"7", Fixed(7), true, "return {status=-8,msg=\"登录失败，请下载新包进行游戏\"}", "7"},
      {"any other", Fixed(200), true, k7, "200"},
  };
  cases[1].body.resize(290);
  cases[2].body[258] = 1;
  cases[7].body[258] = 5;
  for (size_t i = 263; i < 266; ++i) cases[7].body[i] = 0xFF;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto d = DecodeMsgRouteLoginByOtherReply(c.body);
    EXPECT_EQ(d.reply.has_value(), c.hasReply);
    EXPECT_EQ(d.text, c.text);
    EXPECT_EQ(d.err.Text(), c.err);
  }
}

TEST(ChangeAccountRequest, GoldenBytesAndTheOldAccount) {
  configs::SetEnvOpt(configs::EnvOpt{});
  ASSERT_FALSE(configs::InitThirdPartyText("userfrom:\n  qq: 12\n"));
  struct Case {
    const char* name;
    uint16_t userFrom;
    std::vector<std::pair<std::string, std::string>> params;
    std::string oldName;
    uint16_t oldFrom;
    std::string device;
  } cases[] = {
      {"35: original account of a known key", 35,
       {{"original_username", "qqold"}, {"original_userfrom", "qq"}, {"udid", "dev"}},
       "qqold", 12, "dev"},
      {"36: a key without a code gives 0", 36,
       {{"original_username", "o"}, {"original_userfrom", "nokey"}, {"coverUserName", "c"}},
       "o", 0, ""},
      {"other: the cover name and the result's own code", 41,
       {{"coverUserName", std::string(150, 'c')}, {"udid", std::string(64, 'd')}},
       std::string(128, 'c'), 41, std::string(42, 'd')},
      {"other without a cover name", 41, {}, "", 41, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    thirdparty::Params p = SessionParams();
    for (const auto& [k, v] : c.params) p.Set(k, v);
    thirdparty::Result r;
    r.UserName = "wxnew";
    r.UserFrom = c.userFrom;
    Bytes want(kRouteChangeAccountSize, 0);
    std::copy(c.oldName.begin(), c.oldName.end(), want.begin());
    std::copy(r.UserName.begin(), r.UserName.end(), want.begin() + 128);
    std::copy(c.device.begin(), c.device.end(), want.begin() + 272);
    PutN(want, 318, c.oldFrom, 2);
    PutN(want, 320, c.userFrom, 2);
    EXPECT_EQ(brisend::utils::ToBytes(NewMsgRouteChangeAccount(p, r)), want);
  }
}

TEST(ChangeAccountReply, Reader) {
  Bytes b(kRouteChangeAccountReplySize, 0);
  b[0] = 'o';
  b[1] = 'k';
  PutN(b, 128, 0x1234, 2);
  b[130] = 2;
  auto [r, err] = DecodeMsgRouteChangeAccountReply(b);
  ASSERT_FALSE(err);
  EXPECT_EQ(r->OldUserName[0], 'o');
  EXPECT_EQ(r->OldUserFrom, 0x1234);
  EXPECT_EQ(r->Result, 2);

  EXPECT_EQ(DecodeMsgRouteChangeAccountReply(Bytes(130, 0)).second.Text(), "unexpected EOF");
  EXPECT_EQ(DecodeMsgRouteChangeAccountReply(Bytes{}).second.Text(), "EOF");
}

TEST(SuccessReply, EveryKeyInOrderAndEscaped) {
  SuccessReply r;
  for (size_t i = 0; i < 16; ++i) r.code.bytes[i] = static_cast<uint8_t>(0xA0 + i);
  r.id = 4000000000u;
  r.hallID = 12;
  r.port = 8001;
  r.weight = -3;
  r.url = "10.0.0.5";
  r.ip = 0x0A000005;
  r.openID = "o\"1";
  r.userName = "wx\\u";
  r.hasPassword = true;
  r.custom = "line\nfeed";
  r.unionID = "u\x01";
  r.loginData = "ld";
  EXPECT_EQ(SuccessReplyText(r),
            "return {status=0,code=\"a0a1a2a3a4a5a6a7a8a9aaabacadaeaf\",id=4000000000,msg=\"ok\","
            "hallid=12,port=8001,weight=-3,url=\"10.0.0.5\",serveriparr=\"\",ip=167772165,"
            "ttt=\"abc\",openid=\"o\\\"1\",username=\"wx\\\\u\",haspwd=true,"
            "tpcustom=\"line\\nfeed\",un=\"u\\001\",logindata=\"ld\"}");

  r.hasPassword = false;
  r.serverIPArr = "a/t;b/t";
  r.detail = Profile{"昵称\"", 2, "http://a", "http://a_hd"};
  EXPECT_EQ(SuccessReplyText(r),
            "return {status=0,code=\"a0a1a2a3a4a5a6a7a8a9aaabacadaeaf\",id=4000000000,msg=\"ok\","
            "hallid=12,port=8001,weight=-3,url=\"10.0.0.5\",serveriparr=\"a/t;b/t\","
            "ip=167772165,ttt=\"abc\",openid=\"o\\\"1\",username=\"wx\\\\u\",haspwd=false,"
            "tpcustom=\"line\\nfeed\",un=\"u\\001\",nickname=\"昵称\\\"\",sex=2,"
            "avatar=\"http://a\",avatarHD=\"http://a_hd\",logindata=\"ld\"}");
}

}  // namespace
}  // namespace brisend::other
