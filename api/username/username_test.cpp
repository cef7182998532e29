// Message 17 reader, request 21771 bytes, password digest and answer 3 bytes.
#include "api/username/username.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "libs/pactline/des.h"

namespace brisend::username {
namespace {

using Bytes = std::vector<std::uint8_t>;

pactline::UUID Key() {
  pactline::UUID k;
  for (std::size_t i = 0; i < 16; ++i) k.bytes[i] = static_cast<std::uint8_t>(0xA0 + i);
  return k;
}

void PutUnits(Bytes& out, const std::u16string& s, bool terminate = true) {
  for (char16_t c : s) {
    out.push_back(static_cast<std::uint8_t>(c));
    out.push_back(static_cast<std::uint8_t>(c >> 8));
  }
  if (terminate) out.insert(out.end(), {0, 0});
}

// The plain text of message 17: password, user name, MAC, 6 unread bytes, user ID.
Bytes Plain(const std::u16string& pwd, const std::u16string& name, std::uint32_t userID = 0) {
  Bytes p;
  PutUnits(p, pwd);
  PutUnits(p, name);
  for (std::uint8_t b : {1, 2, 3, 4, 5, 6}) p.push_back(b);
  p.insert(p.end(), 6, 0xEE);
  for (int i = 0; i < 4; ++i) p.push_back(static_cast<std::uint8_t>(userID >> (8 * i)));
  p.resize((p.size() + 7) / 8 * 8, 0);
  return p;
}

Bytes Cipher(const Bytes& plain, const pactline::UUID& key) {
  auto des = pactline::NewDes();
  auto c = des.Encrypt(plain, key.bytes);
  if (!c) return {};
  c->resize(plain.size());
  return *c;
}

// Message 17 body with the given game short name, flag byte and ciphertext.
Bytes Body(std::uint32_t game, std::uint8_t zolte, const Bytes& cipher) {
  Bytes b;
  for (int i = 0; i < 4; ++i) b.push_back(static_cast<std::uint8_t>(game >> (8 * i)));
  b.push_back(zolte);
  b.insert(b.end(), cipher.begin(), cipher.end());
  return b;
}

TEST(DecodeMsgLoginByUsername, CasesTable) {
  const auto key = Key();
  const std::u16string name2 = u"ab";
  struct Case {
    const char* what;
    Bytes body;
    std::uint8_t code;
    const char* err;
  };
  Bytes allUnits(512, 0x41);  // no zero unit anywhere: the password reads as empty
  std::vector<Case> cases = {
      {"4-byte body", Bytes{1, 2, 3, 4}, 255, "bad message"},
      {"5-byte body, no ciphertext", Bytes{1, 2, 3, 4, 1}, 255, "bad message"},
      {"12-byte ciphertext", Body(1, 1, Bytes(12, 7)), 255, "bad message"},
      {"520-byte ciphertext", Body(1, 1, Bytes(520, 7)), 255, "bad message"},
      {"password of 5 bytes", Body(1, 1, Cipher(Plain(u"12345", name2), key)), 2, "bad password"},
      {"password of 17 bytes", Body(1, 1, Cipher(Plain(u"12345678901234567", name2), key)), 2,
       "bad password"},
      {"6 characters of 3 UTF-8 bytes", Body(1, 1, Cipher(Plain(u"密码密码密码", name2), key)), 2,
       "bad password"},
      {"password without zero unit", Body(1, 1, Cipher(allUnits, key)), 2, "bad password"},
      {"user name of 1 unit", Body(1, 1, Cipher(Plain(u"123456", u"a"), key)), 1, "bad username"},
      {"user name of 17 units", Body(1, 1, Cipher(Plain(u"123456", u"abcdefghijklmnopq"), key)), 1,
       "bad username"},
      {"password of 6 bytes, name of 2", Body(1, 1, Cipher(Plain(u"123456", u"ab"), key)), 0, ""},
      {"password of 16 bytes, name of 16",
       Body(1, 1, Cipher(Plain(u"1234567890123456", u"abcdefghijklmnop"), key)), 0, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Decoded d = DecodeMsgLoginByUsername(key, c.body);
    EXPECT_EQ(d.code, c.code);
    EXPECT_EQ(d.err.Text(), c.err);
    EXPECT_EQ(d.msg.has_value(), c.code == 0);
  }
}

TEST(DecodeMsgLoginByUsername, Fields) {
  const auto key = Key();
  Decoded d = DecodeMsgLoginByUsername(
      key, Body(0x01020304, 1, Cipher(Plain(u"pässwörd", u"Zhang三", 0xCAFEBABE), key)));
  ASSERT_TRUE(d.msg);
  EXPECT_EQ(d.msg->GameShortName, 0x01020304u);
  EXPECT_TRUE(d.msg->IsZoltePlatform);
  EXPECT_EQ(d.msg->Password, "pässwörd");
  EXPECT_EQ(d.msg->UserName, (std::vector<std::uint16_t>{'Z', 'h', 'a', 'n', 'g', u'三'}));
  EXPECT_EQ(d.msg->MacAddress, (std::array<std::uint8_t, 6>{1, 2, 3, 4, 5, 6}));
  EXPECT_EQ(d.msg->UserID, 0xCAFEBABEu);

  // Any flag byte but 1 is false; a wrong key leaves nothing readable.
  d = DecodeMsgLoginByUsername(key, Body(0, 2, Cipher(Plain(u"123456", u"ab"), key)));
  ASSERT_TRUE(d.msg);
  EXPECT_FALSE(d.msg->IsZoltePlatform);
  pactline::UUID other;
  d = DecodeMsgLoginByUsername(other, Body(0, 1, Cipher(Plain(u"123456", u"ab"), key)));
  EXPECT_FALSE(d.msg);
}

TEST(PasswordDigest, Vectors) {
  auto hex = [](const std::array<std::uint8_t, 16>& d) {
    static const char* k = "0123456789ABCDEF";
    std::string s;
    for (auto b : d) s += {k[b >> 4], k[b & 15]};
    return s;
  };
  EXPECT_EQ(hex(PasswordDigest("123456", 3)), "CF814721358D09942B255746542AD2A4");
  EXPECT_EQ(hex(PasswordDigest("pässwörd", 3)), "6A86DF2AAE7C66B97E34A155AA97BF80");
  // A client that sends the hex MD5 of the password (either letter case) gets the same
  // digest through two rounds over its upper-case form.
  EXPECT_EQ(hex(PasswordDigest("E10ADC3949BA59ABBE56E057F20F883E", 2)),
            "CF814721358D09942B255746542AD2A4");
}

TEST(NewMsgRouteLoginByUsername, GoldenBytes) {
  server::NodeContext node;
  node.IP = 0x0A000102;
  node.AppID = 1002;
  node.ChannelID = 200;
  node.Version = 0x1122334455667788ull;
  node.ClientType = 0xC024;  // platform bits are cleared
  MsgLoginByUsername m;
  m.GameShortName = 0x0B0C0D0E;
  m.IsZoltePlatform = true;
  m.Password = "123456";
  m.UserName = {'a', 'b', u'三'};
  m.UserID = 0x01020304;
  Bytes got = NewMsgRouteLoginByUsername(node, m).Bytes();

  Bytes want(147, 0);
  auto put = [&](std::size_t at, std::uint64_t v, int w) {
    for (int i = 0; i < w; ++i) want[at + i] = static_cast<std::uint8_t>(v >> (8 * i));
  };
  put(0, 0x01020304, 4);
  const std::uint8_t digest[16] = {0xCF, 0x81, 0x47, 0x21, 0x35, 0x8D, 0x09, 0x94,
                                   0x2B, 0x25, 0x57, 0x46, 0x54, 0x2A, 0xD2, 0xA4};
  for (int i = 0; i < 16; ++i) want[8 + i] = digest[i];
  put(24, 'a', 2);
  put(26, 'b', 2);
  put(28, u'三', 2);
  put(120, 0x0A000102, 4);
  put(124, 0x0B0C0D0E, 4);
  put(128, 1002, 4);
  put(132, 200, 4);
  put(136, 0x1122334455667788ull, 8);
  put(144, 0x0024, 2);
  want[146] = 1;
  EXPECT_EQ(got, want);

  // At most 36 units of the name are sent.
  m.UserName.assign(40, 'x');
  got = NewMsgRouteLoginByUsername(node, m).Bytes();
  ASSERT_EQ(got.size(), 147u);
  EXPECT_EQ(got[24 + 71], 0);
  EXPECT_EQ(got[24 + 70], 'x');
  EXPECT_EQ(got[96], 0);
}

TEST(Marshal, Answers) {
  EXPECT_EQ(Marshal(std::nullopt), Bytes{0});
  EXPECT_EQ(MarshalFailed(5, 1234), (Bytes{5, 0xD2, 0x04, 0, 0}));

  MsgLoginByUsernameReply r;
  for (std::size_t i = 0; i < 16; ++i) r.GUID.bytes[i] = static_cast<std::uint8_t>(i + 1);
  r.UserID = 0x01020304;
  r.ServerIP = 0x0A000001;
  r.ServerPort = 0x1F90;
  std::string ip = "10.0.0.1";
  std::copy(ip.begin(), ip.end(), r.ServerIPStr.begin());
  r.LoginData = "LD";
  Bytes want;
  for (int i = 1; i <= 16; ++i) want.push_back(static_cast<std::uint8_t>(i));
  want.insert(want.end(), {4, 3, 2, 1, 1, 0, 0, 10, 0x90, 0x1F});
  want.insert(want.end(), ip.begin(), ip.end());
  want.push_back(0);
  want.push_back(0);  // no entries
  want.insert(want.end(), {'L', 'D', 0});
  EXPECT_EQ(Marshal(r), want);

  // Mini-game client: one entry per address, each with its zero byte.
  AddrField a{}, b{};
  a[0] = 'x';
  b[0] = 'y';
  b[1] = 'z';
  r.ServerIPStr = a;
  r.ServerIPArr = {a, b};
  r.LoginData.clear();
  Bytes got = Marshal(r);
  Bytes tail(got.begin() + 26, got.end());
  EXPECT_EQ(tail, (Bytes{'x', 0, 2, 'x', 0, 'y', 'z', 0, 0}));

  // A full 128-byte address has no zero byte of its own: it is written whole, then one.
  AddrField full;
  full.fill('a');
  r.ServerIPStr = full;
  r.ServerIPArr.clear();
  got = Marshal(r);
  EXPECT_EQ(got.size(), 26u + 128 + 1 + 1 + 1);
  EXPECT_EQ(got[26 + 128], 0);
}

}  // namespace
}  // namespace brisend::username
