// Cipher, scrambler, UUID and IPv4 helpers.
#include <gtest/gtest.h>

#include <numeric>
#include <set>
#include <thread>

#include "libs/pactline/des.h"
#include "libs/pactline/uuid.h"

namespace pactline {
namespace {

std::vector<std::uint8_t> Seq(std::size_t n, std::uint8_t start = 1) {
  std::vector<std::uint8_t> v(n);
  std::iota(v.begin(), v.end(), start);
  return v;
}

TEST(Des, EncryptThenDecryptGivesTheDataBack) {
  const std::vector<std::uint8_t> keys[] = {{1, 2, 3}, Seq(8, 0x30), Seq(16, 0xA0)};
  for (const auto& key : keys) {
    for (std::size_t n : {8u, 16u, 24u, 512u}) {
      auto plain = Seq(n, static_cast<std::uint8_t>(n));
      Des enc;
      auto cipher = enc.Encrypt(plain, key);
      ASSERT_TRUE(cipher);
      ASSERT_EQ(cipher->size(), 512u);
      EXPECT_NE(std::vector<std::uint8_t>(cipher->begin(), cipher->begin() + n), plain);
      Des dec;
      auto back = dec.Decrypt(std::span(cipher->data(), n), key);
      ASSERT_TRUE(back);
      ASSERT_EQ(back->size(), 512u) << "always the whole buffer";
      EXPECT_EQ(std::vector<std::uint8_t>(back->begin(), back->begin() + n), plain)
          << "n=" << n << " key=" << key.size();
      for (std::size_t i = n; i < 512; ++i) ASSERT_EQ((*back)[i], 0) << i;
    }
  }
}

TEST(Des, OnlyTheFirstEightKeyBytesCount) {
  auto data = Seq(16, 7);
  Des d;
  auto shortKey = *d.Decrypt(data, std::vector<std::uint8_t>{9, 8, 7});
  auto padded = *d.Decrypt(data, std::vector<std::uint8_t>{9, 8, 7, 0, 0, 0, 0, 0});
  EXPECT_EQ(shortKey, padded);
  auto guid = Seq(16, 0x40);
  auto full = *d.Decrypt(data, guid);
  auto first8 = *d.Decrypt(data, std::span(guid.data(), 8));
  EXPECT_EQ(full, first8);
  auto other = guid;
  other[0] ^= 1;
  EXPECT_NE(*d.Decrypt(data, other), full);
}

TEST(Des, CachedKeySchedulesGiveTheSameResults) {
  // More keys than the per-thread cache keeps, cycled twice: every result must match the
  // one a fresh thread (empty cache) computes, whether its schedule was cached or evicted.
  const auto plain = Seq(64, 7);
  std::vector<std::vector<std::uint8_t>> keys;
  for (int k = 0; k < 20; ++k) keys.push_back(Seq(8, static_cast<std::uint8_t>(k * 11)));
  keys.push_back({0x30, 0x31, 0x32, 0x33, 0x34, 0x35, 0x36, 0x37, 0xEE});  // same first 8 as...
  keys.push_back({0x30, 0x31, 0x32, 0x33, 0x34, 0x35, 0x36, 0x37});        // ...this one
  keys.push_back({0x30, 0x31, 0x32});  // a short key is padded with zeros, unlike the ones above
  std::vector<std::vector<std::uint8_t>> fresh;
  for (const auto& key : keys) {
    std::vector<std::uint8_t> one;
    std::thread([&] { one = *Des().Encrypt(plain, key); }).join();
    fresh.push_back(one);
  }
  for (int round = 0; round < 2; ++round) {
    for (std::size_t k = 0; k < keys.size(); ++k) {
      EXPECT_EQ(*Des().Encrypt(plain, keys[k]), fresh[k]) << "round " << round << " key " << k;
      auto back = Des().Decrypt(std::span(fresh[k].data(), plain.size()), keys[k]);
      ASSERT_TRUE(back);
      EXPECT_EQ(std::vector<std::uint8_t>(back->begin(), back->begin() + plain.size()), plain);
    }
  }
  EXPECT_EQ(fresh[20], fresh[21]);
  EXPECT_NE(fresh[21], fresh[22]);
}

TEST(Des, RefusesBadInput) {
  Des d;
  const std::vector<std::uint8_t> key{1};
  for (std::size_t n : {0u, 12u, 7u, 520u}) {
    EXPECT_FALSE(d.Decrypt(Seq(n), key)) << n;
    EXPECT_FALSE(d.Encrypt(Seq(n), key)) << n;
  }
  EXPECT_FALSE(d.Decrypt(Seq(8), {}));
  // A refusal clears the previous result; the next use works as before.
  EXPECT_TRUE(d.Decrypt(Seq(8), key));
}

TEST(Encode2, HexOfSubstitutedBytes) {
  EXPECT_EQ(Encode2({}), "");
  auto three = Encode2(std::vector<std::uint8_t>{0, 1, 255});
  ASSERT_EQ(three.size(), 6u);
  for (char c : three)
    EXPECT_TRUE(std::isxdigit(static_cast<unsigned char>(c)) && !std::isupper(c));
  std::set<std::string> outs;
  for (int b = 0; b < 256; ++b) outs.insert(Encode2(std::vector<std::uint8_t>{std::uint8_t(b)}));
  EXPECT_EQ(outs.size(), 256u) << "the table is a permutation";
}

TEST(UUID, TextFormsAndChecksum) {
  UUID u;
  std::iota(u.bytes.begin(), u.bytes.end(), 0);
  EXPECT_EQ(u.String(), "00010203-0405-0607-0809-0a0b0c0d0e0f");
  EXPECT_EQ(u.Str(), "000102030405060708090a0b0c0d0e0f");
  EXPECT_EQ(u.Int(), 3469664904u);
  EXPECT_EQ(UUID{}.Int(), 3971697493u);
}

TEST(UUID, GeneratesVersionOne) {
  auto [a, errA] = GenerateUUID();
  auto [b, errB] = GenerateUUID();
  ASSERT_FALSE(errA);
  ASSERT_FALSE(errB);
  EXPECT_NE(a, b);
  EXPECT_EQ(a.bytes[6] >> 4, 1);
  EXPECT_EQ(a.bytes[8] & 0xC0, 0x80) << "RFC 4122 variant";
}

TEST(IPv4, Conversions) {
  struct Case {
    const char* text;
    std::uint32_t want;
  } cases[] = {{"1.2.3.4", 16909060},
               {"::ffff:1.2.3.4", 16909060},
               {"::1", 0},
               {"1.2.3", 0},
               {"", 0},
               {"255.255.255.255", 0xFFFFFFFF},
               {"1.2.3.4:80", 0},
               {"[::ffff:1.2.3.4]", 0},
               {"fe80::1", 0}};
  for (const auto& c : cases) EXPECT_EQ(Ip2long(c.text), c.want) << c.text;
  EXPECT_EQ(Long2ip(16909060), "1.2.3.4");
  EXPECT_EQ(Long2ip(0), "0.0.0.0");
}

}  // namespace
}  // namespace pactline
