// Wire-string readers and writers, address rules.
#include <gtest/gtest.h>

#include <map>

#include "internal/pkg/utils/ip.h"
#include "internal/pkg/utils/wire.h"

using namespace brisend::utils;
using V = std::vector<uint8_t>;
using U = std::vector<uint16_t>;

// The consumed count is in bytes from start and includes the closing zero unit, so two units read
// from offset 1 give 2 * 2 + 2 = 6. Units are little-endian byte pairs. A read that finds no zero
// unit returns no units and 0 consumed, even when valid units came first.
TEST(Wire, ReaderOddCases) {
  struct Case {
    const char* name;
    V buf;
    size_t start;
    U units;
    size_t consumed;
  };
  const Case cases[] = {
      {"one unit then zero", {0x41, 0, 0, 0}, 0, {0x41}, 4},
      {"empty string, zero is the last two bytes", {0, 0}, 0, {}, 0},
      {"empty string with a byte behind", {0, 0, 0xFF}, 0, {}, 2},
      {"odd byte after a unit", {0x41, 0, 0x42}, 0, {}, 0},
      {"no zero unit", {0x41, 0, 0x42, 0}, 0, {}, 0},
      {"start beyond the end", {0x41, 0, 0, 0}, 9, {}, 0},
      {"from an offset", {0xFF, 0x41, 0, 0x42, 0, 0, 0}, 1, {0x41, 0x42}, 6},
      {"single byte", {0x41}, 0, {}, 0},
  };
  for (const auto& c : cases) {
    auto [units, n] = GetUint16Slice(c.buf, c.start);
    EXPECT_EQ(units, c.units) << c.name;
    EXPECT_EQ(n, c.consumed) << c.name;
  }
}

TEST(Wire, ByteReaders) {
  V b = {0x61, 0x62, 0, 0x63};
  // The count covers the closing zero, so "ab" takes 3 bytes. Since s points into b, b must
  // outlive it and must not be resized meanwhile.
  auto [s, n] = GetUint8Slice(b, 0);
  EXPECT_EQ(std::string(s.begin(), s.end()), "ab");
  EXPECT_EQ(n, 3u);
  EXPECT_EQ(s.data(), b.data());  // a view, not a copy
  V z = {0};
  EXPECT_EQ(GetUint8Slice(z, 0).second, 1u);
  V nz = {0x61, 0x62};
  EXPECT_EQ(GetUint8Slice(nz, 0).second, 0u);
  EXPECT_EQ(GetUint8Slice(b, 4).second, 0u);
  EXPECT_EQ(GetUint8Slice(b, 100).second, 0u);
  // From index 3 only 0x63 is left, with no zero behind it, so nothing is consumed. An index at or
  // past the end ends the same way.
  EXPECT_EQ(GetString(b, 3).second, 0u);
  EXPECT_EQ(GetString(b, 0), (std::pair<std::string, size_t>("ab", 3)));

  V full(42, 'x');
  // Without a zero the result is empty, not the 42 characters; text counts only once it is
  // terminated.
  EXPECT_EQ(GetStringEx(full), "");
  full[5] = 0;
  EXPECT_EQ(GetStringEx(full), "xxxxx");
  EXPECT_EQ(GetStringEx(V{}), "");
}

TEST(Wire, FixedUnitsAndDecoding) {
  // 36 units need 72 bytes, so 71 is one short and yields nothing rather than 35 units.
  V b71(71, 1), b72(72, 0);
  EXPECT_TRUE(GetUint16SliceWithLength(b71, 0, 36).empty());
  EXPECT_EQ(GetUint16SliceWithLength(b72, 0, 36).size(), 36u);
  // A start past the end is refused even when zero units are asked for.
  EXPECT_TRUE(GetUint16SliceWithLength(b72, 73, 0).empty());
  // In size_t, 2 + 2 * SIZE_MAX wraps to 0, which would pass a plain comparison with the buffer
  // size, so the bound has to be checked without that overflow.
  EXPECT_TRUE(GetUint16SliceWithLength(b72, 2, SIZE_MAX).empty());

  struct Case {
    U units;
    size_t start;
    std::string want;
  };
  // Decoding stops at the first zero unit, and each unpaired surrogate becomes U+FFFD (EF BF BD).
  // A proper pair is joined: 0xD83D, 0xDE00 gives 0x10000 + (0x3D << 10) + 0x200 = 0x1F600. In
  // reverse order the same units are two lone halves, hence two replacements.
  const Case cases[] = {
      {{0x41, 0xD800, 0x42},
       0,
       "A\xEF\xBF\xBD"
       "B"},
      {{0x41, 0, 0x42}, 0, "A"},
      {{0xD83D, 0xDE00}, 0, "\xF0\x9F\x98\x80"},
      {{0xDE00, 0xD83D}, 0, "\xEF\xBF\xBD\xEF\xBF\xBD"},
      {{0xD83D}, 0, "\xEF\xBF\xBD"},
      {{0x41}, 1, ""},
      {{0x4E2D, 0x6587}, 0, "\xE4\xB8\xAD\xE6\x96\x87"},
  };
  for (const auto& c : cases) EXPECT_EQ(Uint16s2String(c.units, c.start), c.want);
}

TEST(Wire, WritersCutAtWidth) {
  EXPECT_EQ(Uint16Field("ab", 4), (U{'a', 'b', 0, 0}));
  EXPECT_EQ(Uint16Field("abcd", 2), (U{'a', 'b'}));
  // A cut may split a surrogate pair; reading it back gives U+FFFD.
  U cut = Uint16Field("a\xF0\x9F\x98\x80", 2);
  EXPECT_EQ(cut, (U{'a', 0xD83D}));
  EXPECT_EQ(Uint16s2String(cut, 0), "a\xEF\xBF\xBD");
  std::array<uint8_t, 4> f{9, 9, 9, 9};
  // The old 9s behind a short text must turn into zeros, or stale bytes would go out on the wire.
  PutByteField(f, "ab");
  EXPECT_EQ(f, (std::array<uint8_t, 4>{'a', 'b', 0, 0}));
  // A text that fills the field leaves no closing zero.
  PutByteField(f, "abcdef");
  EXPECT_EQ(f, (std::array<uint8_t, 4>{'a', 'b', 'c', 'd'}));
}

struct Rec {
  uint16_t a = 1;
  uint8_t b = 2;
  uint32_t c = 3;
  // The order in this tie is the byte order on the wire, whatever the order of declaration.
  auto Fields() const { return std::tie(a, b, c); }
};
struct Outer {
  Rec r;
  bool flag = true;
  Pad<2> filler;
  std::array<int16_t, 2> arr{-1, 2};
  auto Fields() const { return std::tie(r, flag, filler, arr); }
};
// A std::string has no fixed width, so one such field empties the whole result, the byte for a
// included.
struct WithText {
  uint8_t a = 1;
  std::string s;
  auto Fields() const { return std::tie(a, s); }
};

TEST(Wire, ToBytes) {
  EXPECT_EQ(ToBytes(), V{0});
  // Fields are packed little-endian without alignment gaps: 2 + 1 + 4 = 7 bytes.
  EXPECT_EQ(ToBytes(Rec{}), (V{1, 0, 2, 3, 0, 0, 0}));
  // Nested fields are flattened in place: 7 for r, 1 for flag, 2 zeros for the filler and 4 for
  // arr, 14 in all; -1 appears as FF FF.
  EXPECT_EQ(ToBytes(Outer{}), (V{1, 0, 2, 3, 0, 0, 0, 1, 0, 0, 0xFF, 0xFF, 2, 0}));
  EXPECT_EQ(ToBytes(uint32_t{0x01020304}), (V{4, 3, 2, 1}));
  EXPECT_TRUE(ToBytes(WithText{}).empty());
  EXPECT_TRUE(ToBytes(std::vector<int>{1}).empty());
  // The buffer is sized once, exactly: a miscounted field would leave spare or regrown room.
  V one = ToBytes(Rec{});
  V nested = ToBytes(Outer{});
  V several = ToBytes(Outer{}, Rec{}, uint8_t{1});
  EXPECT_EQ(one.capacity(), one.size());
  EXPECT_EQ(nested.capacity(), nested.size());
  EXPECT_EQ(several.capacity(), several.size());
}

TEST(Address, IP2LongAndBack) {
  // The first octet lands in the highest byte, giving 0x01020304.
  const uint32_t want = (1u << 24) | (2u << 16) | (3u << 8) | 4u;
  EXPECT_EQ(IP2Long("1.2.3.4"), want);
  EXPECT_EQ(IP2Long("::ffff:1.2.3.4"), want);
  // Zero is the answer for whatever is not a plain IPv4 address: real IPv6, a port, a missing
  // octet, 256 or a leading zero.
  for (const char* bad : {"::1", "1.2.3", "1.2.3.4:80", "", "abc", "1.2.3.256", "01.2.3.4"})
    EXPECT_EQ(IP2Long(bad), 0u) << bad;
  EXPECT_EQ(Long2IP(want), "1.2.3.4");
  EXPECT_EQ(Long2IP(0xFFFFFFFF), "255.255.255.255");
}

TEST(Address, HealthCheckRange) {
  const std::map<std::string, bool> cases = {
      {"100.64.0.0", false},       {"100.127.255.255", false}, {"100.64.0.1", true},
      {"100.100.100.100", true},   {"100.127.255.254", true},  {"100.64.0.1:80", false},
      {"::ffff:100.64.0.1", true}, {"10.0.0.1", false},        {"", false},
  };
  for (const auto& [ip, want] : cases) EXPECT_EQ(IsK8SCheckHealthIPv4(ip), want) << ip;
}

TEST(Address, RemoteIP) {
  // The first non-empty argument wins and the first two pass through unchanged, lists included.
  // Only the third loses its port, and IPv6 keeps its brackets.
  EXPECT_EQ(RemoteIPFrom("1.1.1.1, 2.2.2.2", "3.3.3.3", "4.4.4.4:5"), "1.1.1.1, 2.2.2.2");
  EXPECT_EQ(RemoteIPFrom("", "3.3.3.3", "4.4.4.4:5"), "3.3.3.3");
  EXPECT_EQ(RemoteIPFrom("", "", "4.4.4.4:5"), "4.4.4.4");
  EXPECT_EQ(RemoteIPFrom("", "", "[::1]:80"), "[::1]");
  EXPECT_EQ(RemoteIPFrom("", "", "noport"), "noport");
  // Any header map with case-insensitive operator[] works.
  struct Fields {
    std::map<std::string, std::string> m;
    std::string operator[](const char* k) const {
      for (const auto& [n, v] : m)
        if (strcasecmp(n.c_str(), k) == 0) return v;
      return "";
    }
  } h{{{"x-real-ip", "9.9.9.9"}}};
  EXPECT_EQ(GetRemoteIP(h, "1.1.1.1:1"), "9.9.9.9");
}
