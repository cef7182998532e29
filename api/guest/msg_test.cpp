// Guest-login and role-allocation records: golden bytes at the offsets of the wire layouts,
// the client-type transform, the Recommend rule and the hall hash.
#include "api/guest/msg.h"

#include <gtest/gtest.h>
#include <zlib.h>

#include "internal/pkg/utils/wire.h"
#include "libs/pactline/des.h"

namespace brisend::guest {
namespace {

using Bytes = std::vector<uint8_t>;

void Put16(Bytes& b, size_t at, uint16_t v) {
  b[at] = v & 0xFF;
  b[at + 1] = v >> 8;
}
void Put32(Bytes& b, size_t at, uint32_t v) {
  for (int i = 0; i < 4; ++i) b[at + i] = (v >> (8 * i)) & 0xFF;
}
void Put64(Bytes& b, size_t at, uint64_t v) {
  for (int i = 0; i < 8; ++i) b[at + i] = (v >> (8 * i)) & 0xFF;
}

// Message 9: key, then the plain text enciphered with it.
Bytes Msg9(const Bytes& plain, const Bytes& key = {1, 2, 3, 4, 5, 6, 7, 8}) {
  auto des = pactline::NewDes();
  auto c = des.Encrypt(plain, key);
  Bytes b = key;
  b.insert(b.end(), c->begin(), c->begin() + static_cast<long>(plain.size()));
  return b;
}

server::NodeContext Node() {
  server::NodeContext n;
  n.Version = 0x0102030405060708;
  n.IP = 0x0A000001;
  n.AppID = 1002;
  n.ChannelID = 200;
  n.ClientType = 0x0424;
  return n;
}

TEST(GuestMsg, LoginRequestGoldenBytes) {
  // An 8-byte ciphertext: GUID bytes 8..15, ClientType and Sex come out zero.
  auto [m, err] = DecodeMsgLoginByGuest(Msg9({0x0A, 0x1B, 0xc2, 0xd3, 0xe4, 0xf5, 0x06, 0x17}));
  ASSERT_FALSE(err);
  auto body = brisend::utils::ToBytes(NewMsgRouteLoginByGuest(*m, Node()));
  Bytes want(129, 0);
  const char* hex = "0A1BC2D3E4F50617" "0000000000000000";
  for (size_t i = 0; i < 32; ++i) Put16(want, 8 + 2 * i, static_cast<uint8_t>(hex[i]));
  Put64(want, 80, 0x0102030405060708);
  Put32(want, 112, 0x0A000001);
  Put32(want, 116, 1002);
  Put32(want, 120, 200);
  Put16(want, 124, 1);
  Put16(want, 126, 32768);
  want[128] = 1;
  ASSERT_EQ(body.size(), want.size());
  for (size_t i = 0; i < want.size(); ++i) EXPECT_EQ(body[i], want[i]) << "offset " << i;
}

TEST(GuestMsg, ClientTypeTransform) {
  struct {
    uint16_t in, out;
    uint8_t zolte;
  } cases[] = {{0, 32768, 1}, {16388, 16388, 0}, {36, 32804, 1}, {0xFFFF, 0x4FFF, 0},
               {32768 | 4, 32772, 1}};
  for (auto c : cases) {
    Bytes plain(24, 0);
    Put16(plain, 16, c.in);
    plain[18] = 1;
    auto [m, err] = DecodeMsgLoginByGuest(Msg9(plain));
    ASSERT_FALSE(err);
    EXPECT_TRUE(m->Sex);
    auto body = brisend::utils::ToBytes(NewMsgRouteLoginByGuest(*m, Node()));
    EXPECT_EQ(body[126] | body[127] << 8, c.out) << c.in;
    EXPECT_EQ(body[128], c.zolte) << c.in;
  }
}

TEST(GuestMsg, UndecipherableBodies) {
  Bytes key = {1, 2, 3, 4, 5, 6, 7, 8};
  Bytes longer = key;
  longer.resize(8 + 520, 1);
  Bytes odd = key;
  odd.resize(8 + 12, 1);
  for (const Bytes& b : {Bytes{1, 2, 3}, key, odd, longer}) {
    auto [m, err] = DecodeMsgLoginByGuest(b);
    EXPECT_FALSE(m);
    EXPECT_EQ(err.Text(), "bad message") << b.size();
  }
}

TEST(GuestMsg, ClientRepliesGoldenBytes) {
  MsgLoginByGuestSuccess ok;
  for (int i = 0; i < 16; ++i) ok.GUID[i] = static_cast<uint8_t>(0xA0 + i);
  ok.UserID = 1001;
  ok.ServerIP = 0x0A000005;
  ok.ServerPort = 8001;
  std::string ip = "10.0.0.5";
  std::copy(ip.begin(), ip.end(), ok.ServerIPStr.begin());
  Bytes want(154, 0);
  for (int i = 0; i < 16; ++i) want[i] = static_cast<uint8_t>(0xA0 + i);
  Put32(want, 16, 1001);
  Put32(want, 20, 0x0A000005);
  Put16(want, 24, 8001);
  std::copy(ip.begin(), ip.end(), want.begin() + 26);
  EXPECT_EQ(brisend::utils::ToBytes(ok), want);
  EXPECT_EQ(brisend::utils::ToBytes(MsgLoginByGuestFailed{5, 1234}), (Bytes{5, 0xD2, 0x04, 0, 0}));
  MsgAllocRoleReply ar{3, {}};
  ar.UserName[0] = 'g';
  Bytes w15(74, 0);
  w15[0] = 3;
  w15[2] = 'g';
  EXPECT_EQ(brisend::utils::ToBytes(ar), w15);
}

Bytes Msg14(size_t size) {
  Bytes b(size, 0);
  for (size_t i = 0; i < 42; ++i) b[i] = static_cast<uint8_t>('a' + i % 26);
  Put16(b, 42, u'\u5f20');
  Put16(b, 44, 'x');
  Put32(b, 114, 7);
  Put32(b, 118, 2);
  Put32(b, 122, 1002);
  Put32(b, 126, 200);
  b[130] = 2;
  return b;
}

TEST(GuestMsg, AllocRoleRecommendRule) {
  struct Case {
    const char* name;
    Bytes body;
    uint32_t recommend;
  };
  Bytes zeroAt131 = Msg14(136);
  Put32(zeroAt131, 132, 0x11223344);
  Bytes noZero = Msg14(140);
  for (size_t i = 131; i < 140; ++i) noZero[i] = 0x55;
  Put32(noZero, 131, 0x01020304);
  Bytes zeroAt136 = Msg14(140);
  for (size_t i = 131; i < 140; ++i) zeroAt136[i] = 0x66;
  zeroAt136[136] = 0;
  Bytes text = Msg14(145);
  for (size_t i = 131; i < 135; ++i) text[i] = 't';
  text[135] = 0;
  Put32(text, 136, 99);
  Case cases[] = {{"zero at 131", zeroAt131, 0x11223344},
                  {"no zero byte", noZero, 0x01020304},
                  {"3 bytes after the zero", zeroAt136, 0},
                  {"text then zero", text, 99}};
  for (auto& c : cases) {
    auto [m, err] = DecodeMsgAllocRole(c.body);
    ASSERT_FALSE(err) << c.name;
    EXPECT_EQ(m->Recommend, c.recommend) << c.name;
  }
}

TEST(GuestMsg, AllocRoleRefusals) {
  EXPECT_EQ(DecodeMsgAllocRole(Msg14(135)).second.Text(), "bad message");
  Bytes b = Msg14(136);
  Put16(b, 42, 0);  // first unit 0, later units not
  EXPECT_EQ(DecodeMsgAllocRole(b).second.Text(), "nickname is empty");
}

TEST(GuestMsg, AllocRoleRequestGoldenBytes) {
  auto [m, err] = DecodeMsgAllocRole(Msg14(136));
  ASSERT_FALSE(err);
  EXPECT_EQ(m->Sex, 2);
  auto body = brisend::utils::ToBytes(NewMsgRouteAllocRole(*m, Node()));
  Bytes want(187, 0);
  for (size_t i = 0; i < 41; ++i) want[i] = static_cast<uint8_t>('a' + i % 26);
  want[41] = 0;  // the 42nd byte of a full code is cut
  Put16(want, 42, u'\u5f20');
  Put16(want, 44, 'x');
  Put32(want, 114, 7);
  Put32(want, 118, 0x0A000001);
  Put32(want, 122, 2);
  Put32(want, 126, 1002);
  Put32(want, 130, 200);
  want[134] = 1;  // whatever the client sent
  Put16(want, 135, 0x0424);
  EXPECT_EQ(body, want);
}

TEST(GuestMsg, AllocRoleReplyReader) {
  Bytes b(78, 0);
  Put16(b, 0, 3);
  Put16(b, 2, 'g');
  Put32(b, 74, 0xFFFFFFFF);
  auto [r, err] = DecodeRouteAllocRoleReply(b);
  ASSERT_FALSE(err);
  EXPECT_EQ(r->Result, 3);
  EXPECT_EQ(r->UserName[0], 'g');
  EXPECT_EQ(r->UserID, kNoUserID);
  b.pop_back();
  EXPECT_EQ(DecodeRouteAllocRoleReply(b).second.Text(), "bad message");
}

TEST(GuestMsg, HallHash) {
  auto n = Node();
  EXPECT_EQ(HallHash(n, 77), 77u);  // all-zero device code
  n.DeviceCode.fill('z');
  EXPECT_EQ(HallHash(n, 77), 77u);  // no zero byte: no device code text
  n.DeviceCode.fill(0);
  n.DeviceCode[0] = 'a';
  n.DeviceCode[1] = 'b';
  EXPECT_EQ(HallHash(n, 77), crc32(0L, n.DeviceCode.data(), 42));  // all 42 bytes
  n.IsWebsocket = true;
  EXPECT_EQ(HallHash(n, 77), 77u);
}

}  // namespace
}  // namespace brisend::guest
