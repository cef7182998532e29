// Profile sync pieces without peers: the update's bytes, the high-resolution address, the
// object key, the phone-number mask, and the address and image rules of the avatar fetch.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>

#include "api/other/avatar_fetch.h"
#include "api/other/profile.h"
#include "internal/const/const.h"
#include "libs/utils/digest.h"

namespace brisend::other {
namespace {

using Bytes = std::vector<std::uint8_t>;
using namespace std::string_view_literals;

Bytes B(std::string_view s) {
  return Bytes(s.begin(), s.end());
}
Bytes Cat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

TEST(ProfileUpdateBytes, FieldsAtTheirOffsets) {
  MsgRouteUpdate m;
  m.UserID = 0x01020304;
  m.AvatarID = -2;
  m.Sex = 1;
  m.AvatarURL = "https://o/a.jpg";
  m.Nickname = {0x5F20, 0x0061};  // "张a"
  m.AvatarURLHD = "http://x/0";

  m.UpdateFlag = 7;
  EXPECT_EQ(EncodeMsgRouteUpdate(m), Cat({{0x04, 0x03, 0x02, 0x01, 0xFE, 0xFF, 0xFF, 0xFF, 7, 1},
                                          B("https://o/a.jpg"),
                                          {0},
                                          {0x20, 0x5F, 0x61, 0x00},
                                          {0, 0},
                                          B("http://x/0"),
                                          {0}}));

  // Nickname only: the avatar address still goes out, the nickname too, no HD address.
  m.UpdateFlag = consts::UpdateNickname;
  EXPECT_EQ(EncodeMsgRouteUpdate(m), Cat({{0x04, 0x03, 0x02, 0x01, 0xFE, 0xFF, 0xFF, 0xFF, 1, 1},
                                          B("https://o/a.jpg"),
                                          {0},
                                          {0x20, 0x5F, 0x61, 0x00},
                                          {0, 0},
                                          {0}}));

  // Avatar with HD address, no nickname: the nickname's place holds only its terminator.
  m.UpdateFlag = consts::UpdateAvatar | consts::UpdateAvatarHD;
  m.Sex = 0;
  EXPECT_EQ(EncodeMsgRouteUpdate(m), Cat({{0x04, 0x03, 0x02, 0x01, 0xFE, 0xFF, 0xFF, 0xFF, 6, 0},
                                          B("https://o/a.jpg"),
                                          {0},
                                          {0, 0},
                                          B("http://x/0"),
                                          {0}}));

  // Avatar bit without HD bit: an empty HD place.
  m.UpdateFlag = consts::UpdateAvatar;
  m.AvatarURL.clear();
  EXPECT_EQ(EncodeMsgRouteUpdate(m),
            Cat({{0x04, 0x03, 0x02, 0x01, 0xFE, 0xFF, 0xFF, 0xFF, 2, 0}, {0}, {0, 0}, {0}}));
}

TEST(ProfileUpdateBytes, EmbeddedZerosEndTheirText) {
  MsgRouteUpdate m;
  m.UpdateFlag = 7;
  m.AvatarURL = std::string("http://a\0b", 10);
  m.Nickname = {'x', 0, 'y'};
  m.AvatarURLHD = std::string("h\0i", 3);
  EXPECT_EQ(
      EncodeMsgRouteUpdate(m),
      Cat({{0, 0, 0, 0, 0, 0, 0, 0, 7, 0}, B("http://a"), {0}, {'x', 0}, {0, 0}, B("h"), {0}}));
}

TEST(AvatarToHD, LastSegmentRule) {
  struct {
    const char* in;
    const char* out;
  } cases[] = {
      {"http://wx.qlogo.cn/mmopen/abc/132", "http://wx.qlogo.cn/mmopen/abc/0"},
      {"http://h/a/46", "http://h/a/0"},
      {"http://h/a/0", "http://h/a/0"},
      {"http://h/a/-5", "http://h/a/-5"},
      {"http://h/a/x.jpg", "http://h/a/x.jpg"},
      {"http://h/a/132x", "http://h/a/132x"},
      {"http://h/a/", "http://h/a/"},
      {"/132", "/132"},  // the only "/" is the first character
      {"noslash", "noslash"},
      {"", ""},
      {"a/7", "a/0"},
  };
  for (const auto& c : cases) EXPECT_EQ(avatarToHD(c.in), c.out) << c.in;
}

TEST(AvatarObjectKey, FolderIsUserIDModulo10000) {
  std::string md5 = ::utils::Md5Sum("http://h/a/132");
  EXPECT_EQ(AvatarObjectKey("", 120005, "http://h/a/132"), "img/5/" + md5 + ".jpg");
  EXPECT_EQ(AvatarObjectKey("doc", 120005, "http://h/a/132"), "img/doc/5/" + md5 + ".jpg");
  EXPECT_EQ(AvatarObjectKey("doc", 9999, "http://h/a/132"), "img/doc/9999/" + md5 + ".jpg");
  EXPECT_EQ(AvatarObjectKey("", 10000, "x"), "img/0/" + ::utils::Md5Sum("x") + ".jpg");
}

TEST(MaskPhoneNumbers, MobileShapedRunsOnly) {
  std::string mask = ::utils::Md5Sum("oid");
  for (char& c : mask) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  mask.resize(12);
  struct {
    std::string in;
    std::string out;
  } cases[] = {
      {"13812345678", mask},
      {"a14712345678b", "a" + mask + "b"},
      {"14612345678", "14612345678"},  // 14 only with 7
      {"12012345678", "12012345678"},
      {"1381234567", "1381234567"},  // ten digits
      {"138123456789", mask + "9"},  // leftmost, eleven digits
      {"1391234567813912345678", mask + mask},
      {"小明19912345678号", "小明" + mask + "号"},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(MaskPhoneNumbers(c.in, "oid"), c.out) << c.in;
}

TEST(AvatarFetchRules, RefusedAddresses) {
  struct {
    const char* ip;
    bool ok;
  } cases[] = {
      {"93.184.216.34", true},
      {"8.8.8.8", true},
      {"2606:4700::1111", true},
      {"127.0.0.1", false},
      {"127.1.2.3", false},
      {"0.0.0.0", false},
      {"10.1.2.3", false},
      {"172.16.0.1", false},
      {"172.31.255.255", false},
      {"172.32.0.1", true},
      {"192.168.1.1", false},
      {"169.254.169.254", false},  // cloud metadata
      {"100.100.100.200", false},  // cloud metadata in the shared space
      {"100.64.0.1", false},
      {"224.0.0.1", false},
      {"255.255.255.255", false},
      {"::", false},
      {"::1", false},
      {"::ffff:127.0.0.1", false},
      {"::ffff:169.254.169.254", false},
      {"::ffff:8.8.8.8", true},
      {"64:ff9b::a9fe:a9fe", false},  // NAT64 of 169.254.169.254
      {"2002:7f00:1::", false},       // 6to4 of 127.0.0.1
      {"fe80::1", false},
      {"fc00::1", false},
      {"fd00:ec2::254", false},  // cloud metadata, unique-local
      {"fec0::1", false},
      {"ff02::1", false},
  };
  for (const auto& c : cases) {
    auto a = boost::asio::ip::make_address(c.ip);
    EXPECT_EQ(IsPublicAddress(a), c.ok) << c.ip;
    if (a.is_v4()) {
      sockaddr_in sa{};
      sa.sin_family = AF_INET;
      inet_pton(AF_INET, c.ip, &sa.sin_addr);
      EXPECT_EQ(IsPublicAddress(reinterpret_cast<const sockaddr*>(&sa)), c.ok) << c.ip;
    } else {
      sockaddr_in6 sa{};
      sa.sin6_family = AF_INET6;
      inet_pton(AF_INET6, c.ip, &sa.sin6_addr);
      EXPECT_EQ(IsPublicAddress(reinterpret_cast<const sockaddr*>(&sa)), c.ok) << c.ip;
    }
  }
  EXPECT_FALSE(IsPublicAddress(static_cast<const sockaddr*>(nullptr)));
}

TEST(AvatarFetchRules, ImagesByLeadingBytes) {
  EXPECT_TRUE(LooksLikeImage(std::string("\xFF\xD8\xFF\xE0rest", 8)));
  EXPECT_TRUE(LooksLikeImage(std::string("\x89PNG\r\n\x1A\nrest", 12)));
  EXPECT_TRUE(LooksLikeImage("GIF89a..."));
  EXPECT_TRUE(LooksLikeImage("GIF87a..."));
  EXPECT_TRUE(LooksLikeImage("RIFF\x10\x00\x00\x00WEBPVP8 "sv));
  EXPECT_FALSE(LooksLikeImage("RIFF\x10\x00\x00\x00WAVEfmt "sv));
  EXPECT_FALSE(LooksLikeImage("<html>"));
  EXPECT_FALSE(LooksLikeImage("\xFF\xD8"));
  EXPECT_FALSE(LooksLikeImage(""));
  EXPECT_FALSE(LooksLikeImage("{\"errcode\":1}"));
}

}  // namespace
}  // namespace brisend::other
