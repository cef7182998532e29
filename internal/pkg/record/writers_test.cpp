// User-event writers: the records each writer builds, the invitation and share rules, and
// what the writers do without a kafka section or without a producer.
#include "internal/pkg/record/writers.h"

#include <gtest/gtest.h>

#include <mutex>
#include <vector>

#include "configs/configs.h"

namespace brisend::record {
namespace {

constexpr const char* kNow = "2024-03-05 14:07:09";
#define TIMES_EARLY R"("lastlogintime":"2024-03-05 14:07:09","regtime":"2024-03-05 14:07:09")"
#define ACT R"("actiontime":"2024-03-05 14:07:09")"

Units36 U(std::u16string_view s) {
  Units36 u{};
  for (size_t i = 0; i < s.size() && i < u.size(); ++i) u[i] = s[i];
  return u;
}

server::NodeContext Node(std::string_view device, uint16_t clientType = 0) {
  server::NodeContext n;
  n.AppID = 3;
  n.ChannelID = 4;
  n.ClientType = clientType;
  n.Version = 7;
  n.IP = 0x0A010203;
  for (size_t i = 0; i < device.size(); ++i) n.DeviceCode[i] = static_cast<uint8_t>(device[i]);
  return n;
}

thirdparty::Params P(std::initializer_list<std::pair<const char*, const char*>> kv,
                     uint16_t clientType = 4) {
  thirdparty::Params p;
  p.NodeContext = std::make_shared<server::NodeContext>(Node("dev", clientType));
  for (auto& [k, v] : kv) p.Set(k, v);
  return p;
}

TEST(RecordWriters, AllocRoleRecord) {
  auto m = BuildAllocRole(1001, U(u"g1001"), U(u"\u5f20\u4e09"), Node("abc", 32), kNow, 2);
  EXPECT_EQ(Encode(m), R"({"userid":1001,"username":"g1001","nickname":"张三","userfrom":1,)"
                       R"("appid":3,"channelid":4,"platform":2,)" TIMES_EARLY
                       R"(,"brandid":2,"city":"0","devicecode":"abc","regip":"10.1.2.3",)" ACT
                       R"(,"event":1})");
}

TEST(RecordWriters, LoginRecordTcpAndWebSocket) {
  auto n = Node("abc");
  auto m = BuildLogin(1001, 12, "10.0.0.5", 8001, n, kNow);
  EXPECT_EQ(Encode(m), R"({"userid":1001,"appid":3,"channelid":4,)" TIMES_EARLY
                       R"(,"devicecode":"abc",)" ACT
                       R"(,"hallid":12,"hallip":"10.0.0.5","hallport":8001,"version":7,"event":32})");
  n.IsWebsocket = true;
  // A device code of 42 non-zero bytes reads as empty.
  n.DeviceCode.fill('x');
  m = BuildLogin(1001, 12, "10.0.0.5", 8001, n, kNow);
  EXPECT_EQ(Encode(m), R"({"userid":1001,"appid":3,"channelid":4,)" TIMES_EARLY "," ACT
                       R"(,"hallid":12,"hallip":"10.0.0.5","hallport":8001,"ismingamelogin":true,)"
                       R"("version":7,"event":32})");
}

TEST(RecordWriters, ThirdpartyRegisterInvitationAndShare) {
  thirdparty::Result r;
  r.UserFrom = 9;
  r.UserName = "wxabc";
  r.OpenID = "o1";
  struct Case {
    const char* name;
    thirdparty::Params p;
    const char* want;
  };
  Case cases[] = {
      {"invite without share", P({{"invite", "77"}, {"share_user_id", "0"}}),
       R"({"userid":5,"username":"wxabc","userfrom":9,"appid":3,"channelid":4,"platform":1,)" TIMES_EARLY
       R"(,"brandid":3,"devicecode":"dev","openid":"o1","isnewuser":1,)" ACT
       R"(,"inviteuserid":77,"event":12})"},
      {"share with numbers", P({{"share_user_id", "5"}, {"tag", "t<&>"}, {"room_id", "9"},
                                {"share_time", "2024-01-02%2003%3A04%3A05"}, {"min_from", "m"},
                                {"app_id", "x"}, {"game_id", "8"}}),
       R"({"userid":5,"username":"wxabc","userfrom":9,"appid":3,"channelid":4,"platform":1,)" TIMES_EARLY
       R"(,"source":"m","brandid":3,"devicecode":"dev","shareid":5,"func":"t\u003c\u0026\u003e",)"
       R"("gameid":8,"roomid":9,"sharetime":"2024-01-02 03:04:05","openid":"o1","isnewuser":1,)" ACT
       R"(,"event":4})"},
      {"invite -1 wraps", P({{"invite", "-1"}}),
       R"({"userid":5,"username":"wxabc","userfrom":9,"appid":3,"channelid":4,"platform":1,)" TIMES_EARLY
       R"(,"brandid":3,"devicecode":"dev","openid":"o1","isnewuser":1,)" ACT
       R"(,"inviteuserid":4294967295,"event":12})"},
  };
  for (auto& c : cases) {
    EXPECT_EQ(Encode(BuildThirdpartyRegister(c.p, r, 5, kNow, 3)), c.want) << c.name;
  }
}

TEST(RecordWriters, LoginByThirdpartyExtrasOnlyForUserFrom35And36) {
  auto p = P({{"invite", "77"}, {"min_from", "m"}, {"share_user_id", "5"}});
  thirdparty::Result r;
  r.UserName = "u";
  r.OpenID = "o";
  for (uint16_t from : {uint16_t{9}, uint16_t{35}, uint16_t{36}}) {
    r.UserFrom = from;
    auto m = BuildLoginByThirdparty(p, r, 5, 12, "1.2.3.4", 80, false, true, kNow, 3);
    bool extras = from != 9;
    EXPECT_EQ(m.Event, extras ? 56 : 48) << from;
    EXPECT_EQ(m.Source.empty(), !extras) << from;
    EXPECT_EQ(m.OpenID.empty(), !extras) << from;
    EXPECT_EQ(m.BrandID, extras ? 3 : 0) << from;
    EXPECT_EQ(m.ShareID, extras ? 5 : 0) << from;
    EXPECT_EQ(m.IsNewUser, extras ? 1 : 0) << from;
    EXPECT_EQ(m.Version, 7u);
    EXPECT_EQ(m.HallID, 12u);
  }
}

TEST(RecordWriters, RegisterByPhoneAndByName) {
  auto p = P({{"min_from", "ad"}});
  EXPECT_EQ(Encode(BuildRegister("phone", "13800000000", 5, p, kNow)),
            R"({"userid":5,"username":"13800000000","appid":3,"channelid":4,"platform":1,)" TIMES_EARLY
            R"(,"phonenumber":"13800000000","source":"ad","devicecode":"dev",)" ACT
            R"(,"event":2})");
  auto m = BuildRegister("username", "bob", 5, p, kNow);
  EXPECT_EQ(m.UserName, "bob");
  EXPECT_TRUE(m.PhoneNumber.empty());
  EXPECT_EQ(m.UserFrom, 0);
  EXPECT_EQ(m.BrandID, 0);
}

TEST(RecordWriters, OutputRules) {
  auto node = Node("abc");
  std::mutex mu;
  std::vector<std::pair<std::string, std::string>> sent;
  // No kafka section: nothing is built or sent.
  SetOutput(Output{false, "", [&](const std::string& t, std::string v) {
                     std::lock_guard lk(mu);
                     sent.emplace_back(t, std::move(v));
                     return ::utils::Error{};
                   }});
  EXPECT_FALSE(Login(1, 2, "1.1.1.1", 3, node));
  EXPECT_TRUE(sent.empty());
  // A kafka section but no producer.
  SetOutput(Output{true, "events", {}});
  EXPECT_EQ(Login(1, 2, "1.1.1.1", 3, node).Text(), "please new producer first");
  // A producer: the topic and the JSON value.
  SetOutput(Output{true, "events", [&](const std::string& t, std::string v) {
                     std::lock_guard lk(mu);
                     sent.emplace_back(t, std::move(v));
                     return ::utils::Error{};
                   }});
  EXPECT_FALSE(AllocRole(1, U(u"g1"), U(u"n"), node));
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].first, "events");
  EXPECT_NE(sent[0].second.find(R"("event":1})"), std::string::npos);
  // One time text per record.
  auto lt = sent[0].second.find("lastlogintime");
  auto at = sent[0].second.find("actiontime");
  EXPECT_EQ(sent[0].second.substr(lt + 16, 19), sent[0].second.substr(at + 13, 19));
  SetOutput(Output{});
}

}  // namespace
}  // namespace brisend::record
