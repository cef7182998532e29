/*
 * Checks that a login record survives the trip to sealed text and back: the record becomes JSON,
 * the JSON is encrypted with AES-CBC, and the result is written as base64. Opening runs the same
 * steps backwards. Some tests hand the key in directly; the registry tests first store one under
 * an application id and channel id and let the library find it. That registry is shared by the
 * whole process, so each of these tests keeps to application ids of its own. The last test covers
 * the byte pool alone.
 */
#include "libs/kestrixsdk/openid.h"

#include <gtest/gtest.h>

#include <thread>

#include "libs/kestrixsdk/bytepool.h"

namespace kestrixsdk {
namespace {

constexpr std::string_view kKey16 = "0123456789abcdef";
constexpr std::string_view kKey32 = "0123456789abcdef0123456789ABCDEF";

// Takes the result without looking at its error, so callers here pass only keys of 16, 24 or 32
// bytes.
AESDataPtr Key(std::string_view k) {
  return NewAESData(k).value();
}

TEST(OpenIDSeal, OpensVectorsMadeWithOtherTools) {
  // Made with `openssl enc -aes-{128,256}-cbc -K key -iv key[0:16] -base64`.
  struct Case {
    std::string_view key, sealed;
  } cases[] = {
      {kKey16,
       "v9WrjeQlnH+JCduux7FTpCpb2hK+T3lKOoa3/"
       "5BbJqINmFzJ+UBTzvY7CNl1LRgA+Sp7jQCzhe5A8tVwga2EYYtVfIR+"
       "qihS+OxbISv1dg56mT5NItiD6SNbNHsoGBhK"},
      {kKey32,
       "FvbhCDdZJ5fA4uDM9q9q+X/8ZBXFx+Ki64LUv/BVYhXhesKl3y/6PmBQpJeTJDQ4RSHEeKrMRHfAnln4MbmRBrFphNk"
       "U7rkEcyndnGJ18H3X+fVlmts4WGG0udBwTYOM"},
  };
  for (const auto& c : cases) {
    auto d = DecryptOpenIDDataWithKey(*Key(c.key), c.sealed);
    ASSERT_TRUE(d) << d.error().Text();
    EXPECT_EQ(d->TraceID, "a<b");
    EXPECT_EQ(d->AppID, "7");
    EXPECT_EQ(d->ChannelID, "9");
    EXPECT_EQ(d->Method, "virtual");
    EXPECT_EQ(d->Ext, "42");
    EXPECT_EQ(d->OpenID, "");
    // The timestamp counts milliseconds: 1700000000123 is 1700000000 seconds and 123 ms.
    EXPECT_EQ(d->Timestamp, 1700000000123);
    // A wrong key of the same length never yields that record.
    auto w = DecryptOpenIDDataWithKey(*Key("fedcba9876543210"), c.sealed);
    EXPECT_TRUE(!w || w->AppID != "7");
  }
}

TEST(OpenIDSeal, JsonLayout) {
  OpenIDData d;
  d.AppID = "1";
  d.ChannelID = "2";
  d.Method = "virtual";
  d.Timestamp = 5;
  // Members come out in a fixed order, and string fields that are still empty leave no trace. The
  // comparison is on exact text, so a change of order or spacing fails here.
  EXPECT_EQ(MarshalOpenIDData(d), R"({"appid":"1","channelid":"2","method":"virtual","ts":5})");
  d.TraceID = "<&>\"\\\n\x01";
  d.Ext = "0";
  d.TokenID = "t";
  d.OpenID = "o\xff";
  EXPECT_EQ(MarshalOpenIDData(d),
            R"({"traceid":"\u003c\u0026\u003e\"\\\n\u0001","appid":"1","channelid":"2",)"
            R"("method":"virtual","openid":"o\ufffd","ext":"0","tokenid":"t","ts":5})");
  // A zero timestamp is left out just like an empty string.
  EXPECT_EQ(MarshalOpenIDData(OpenIDData{}), "{}");
}

TEST(OpenIDSeal, RoundTripAcrossKeySizesAndPadding) {
  // The 24-byte key in the middle selects AES-192.
  for (std::string_view k : {kKey16, std::string_view("0123456789abcdef01234567"), kKey32}) {
    auto key = Key(k);
    // ext lengths 0..40 cover every padding length, including a whole extra block.
    for (int extLen = 0; extLen <= 40; ++extLen) {
      std::string ext(extLen, 'x');
      auto s = EncryptOpenIDDataWithKey(*key, "guid-1", "3", "4", "virtual", "", ext);
      ASSERT_TRUE(s);
      auto d = DecryptOpenIDDataWithKey(*key, *s);
      ASSERT_TRUE(d) << d.error().Text();
      EXPECT_EQ(d->Ext, ext);
      EXPECT_EQ(d->TraceID, "guid-1");
      // A clock in seconds would give about ten digits and fail this bound.
      EXPECT_GT(d->Timestamp, 1600000000000);
      // Sealing puts in the current time, so the plaintext length is not known beforehand. Writing
      // the opened record out again gives that length.
      OpenIDData probe = *d;
      std::size_t jsonLen = MarshalOpenIDData(probe).size();
      std::size_t encLen = (jsonLen / 16 + 1) * 16;  // a full block when already aligned
      // Base64 turns each started group of 3 bytes into 4 characters. For 70 bytes of JSON, encLen
      // is (4 + 1) * 16 = 80 and the text has 82 / 3 * 4 = 108 characters; 64 bytes of JSON also
      // give 80, because of the extra block.
      EXPECT_EQ(s->size(), (encLen + 2) / 3 * 4);
    }
  }
}

TEST(OpenIDSeal, EmptyFieldsAreLeftOut) {
  auto key = Key(kKey16);
  auto s = EncryptOpenIDDataWithKey(*key, "", "1", "2", "virtual", "", "");
  ASSERT_TRUE(s);
  auto d = DecryptOpenIDDataWithKey(*key, *s);
  ASSERT_TRUE(d);
  std::string j = MarshalOpenIDData(*d);
  // Searching backwards from position 0 can match only at the start, which makes this a prefix
  // test. The digits after "ts" change from run to run and are not compared.
  EXPECT_EQ(j.rfind(R"({"appid":"1","channelid":"2","method":"virtual","ts":)", 0), 0u) << j;
}

TEST(OpenIDSeal, BadTextIsInvalidOpenID) {
  auto key = Key(kKey16);
  std::string b64_15 = "AAAAAAAAAAAAAAAAAAAA";      // 15 bytes
  std::string b64_17 = "AAAAAAAAAAAAAAAAAAAAAAA=";  // 17 bytes
  // In turn: no text, a character outside the alphabet, two lengths that are not whole 16-byte
  // blocks, a length that is not a multiple of four, and padding in the middle. They share one
  // error value, so a caller cannot tell these cases apart.
  for (std::string_view bad :
       {std::string_view(""), std::string_view("AAAA*AAA"), std::string_view(b64_15),
        std::string_view(b64_17), std::string_view("AAA"), std::string_view("AA=A")}) {
    auto d = DecryptOpenIDDataWithKey(*key, bad);
    ASSERT_FALSE(d) << bad;
    EXPECT_EQ(d.error(), ErrInvalidOpenID()) << bad;
  }
  // A block whose last plaintext byte is a count above the length.
  auto s = EncryptOpenIDDataWithKey(*key, "", "", "", "", "", "");  // "{"ts":...}"
  ASSERT_TRUE(s);
  auto d = DecryptOpenIDDataWithKey(*Key("ffffffffffffffff"), *s);
  // Only the failure is checked, not which error it is, since the bytes a wrong key yields vary
  // with the sealed timestamp.
  EXPECT_FALSE(d);
}

TEST(OpenIDSeal, ReaderMatchesKeysLikeAStandardReader) {
  // Key names match regardless of case, unknown members are skipped whatever their type, and null
  // is accepted for a string field.
  auto d = UnmarshalOpenIDData(R"({"AppID":"5","unknown":[1,2],"ts":7,"Ext":null})");
  ASSERT_TRUE(d);
  EXPECT_EQ(d->AppID, "5");
  EXPECT_EQ(d->Timestamp, 7);
  // Types are strict: no number for a string, no string or fraction for the timestamp, and the
  // outermost value must be a complete object.
  EXPECT_FALSE(UnmarshalOpenIDData(R"({"appid":5})"));
  EXPECT_FALSE(UnmarshalOpenIDData(R"({"ts":"7"})"));
  EXPECT_FALSE(UnmarshalOpenIDData(R"({"ts":1.5})"));
  EXPECT_FALSE(UnmarshalOpenIDData("[1]"));
  EXPECT_FALSE(UnmarshalOpenIDData("{"));
}

TEST(OpenIDRegistry, KeysPerApplicationAndChannel) {
  auto miss = EncryptOpenIDData("t", "901", "1", "m", "", "");
  ASSERT_FALSE(miss);
  EXPECT_EQ(miss.error(), ErrAppKeyNotExistx());
  // AddAESKey returns an error that tests true on failure, so EXPECT_TRUE means the key was
  // refused. The lookup that follows shows that a refused key leaves no entry.
  EXPECT_TRUE(AddAESKey("901", "1", "short-15-bytes!"));
  EXPECT_EQ(LookupAESKey("901", "1"), nullptr);
  EXPECT_FALSE(AddAESKey("901", "1", "0123456789abcdef01234567"));  // AES-192
  // The last argument ends up in Ext, and Method is filled in as "virtual".
  auto s = GenerateVirtualLoginData("t", "901", "1", "0");
  ASSERT_TRUE(s);
  auto d = DecryptOpenIDDataWithKey(*LookupAESKey("901", "1"), *s);
  ASSERT_TRUE(d);
  EXPECT_EQ(d->Ext, "0");
  EXPECT_EQ(d->Method, "virtual");
  // Another pair's key does not open it.
  ASSERT_FALSE(AddAESKey("902", "1", kKey32));
  auto other = DecryptOpenIDDataWithKey(*LookupAESKey("902", "1"), *s);
  // Decrypting with the wrong key may fail or may yield other content, so either outcome passes.
  EXPECT_TRUE(!other || other->Ext != "0");
}

TEST(OpenIDRegistry, InitStopsAtRefusedKeyWithoutNamingIt) {
  Config c;
  // Twenty bytes is not an AES key length. The error must name the application and channel, but
  // must not contain the key text.
  c.AppKeys["903"]["2"] = "secret-key-of-20-byt";
  auto err = Init(c);
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Text().rfind("invalid appkey", 0), 0u);
  EXPECT_NE(err.Text().find("appid: 903, channelid: 2, error: "), std::string::npos);
  EXPECT_EQ(err.Text().find("secret-key"), std::string::npos);
  // A failed Init does not block a later one: with a valid key in the same slot it succeeds.
  c.AppKeys["903"]["2"] = std::string(kKey16);
  EXPECT_FALSE(Init(c));
  EXPECT_NE(LookupAESKey("903", "2"), nullptr);
}

TEST(OpenIDRegistry, ConcurrentSealAndRegister) {
  // Registered before the threads start, because three of them only seal and would otherwise race
  // with the first registration.
  ASSERT_FALSE(AddAESKey("904", "1", kKey16));
  std::vector<std::thread> ts;
  for (int t = 0; t < 4; ++t) {
    ts.emplace_back([t] {
      for (int i = 0; i < 200; ++i) {
        // Thread 0 stores the same key again while the others work, so a text sealed before the
        // replacement still opens after it.
        if (t == 0) (void)AddAESKey("904", "1", kKey16);
        auto s = EncryptOpenIDData("g", "904", "1", "virtual", "", std::to_string(i));
        EXPECT_TRUE(s);
        if (s) {
          EXPECT_TRUE(DecryptOpenIDDataWithKey(*LookupAESKey("904", "1"), *s));
        }
      }
    });
  }
  for (auto& t : ts) t.join();
}

TEST(BytePool, WidthsAndLimits) {
  // Widths double from the smallest: 29 of them starting at 4 end at 2^30, and a 30th would be
  // 2^31.
  auto bad = bytepool::NewMultiRatedBytePool(4, 30, 1);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().Text(), "when minSize is 4, count cannot be greater than 29");
  auto p = bytepool::NewMultiRatedBytePool(3, 10, 1);
  ASSERT_TRUE(p);
  // The minimum of 3 is rounded up to 4, and ten widths then reach 4 * 2^9 = 2048.
  EXPECT_EQ((*p)->Min(), 4u);
  EXPECT_EQ((*p)->Max(), 2048u);
  auto& pool = bytepool::Default();
  EXPECT_EQ(pool.Get(0).size(), 4u);
  EXPECT_EQ(pool.Get(3).size(), 4u);
  // A pooled buffer has the full width of its class as its size, not the size asked for.
  EXPECT_EQ(pool.Get(100).size(), 128u);
  auto big = pool.Get(2049);
  // Above the largest width the size is exactly what was asked and only the capacity is rounded
  // up. Put refuses such a buffer.
  EXPECT_EQ(big.size(), 2049u);
  EXPECT_EQ(big.capacity(), 4096u);
  EXPECT_FALSE(pool.Put(std::move(big)));
  bytepool::Buffer odd;
  // A capacity of 12 lies between the widths 8 and 16, so the buffer belongs to no class and is
  // refused.
  odd.reserve(12);
  EXPECT_FALSE(pool.Put(std::move(odd)));
  auto b = (*p)->Get(8);
  b[0] = 9;
  EXPECT_TRUE((*p)->Put(std::move(b)));
  EXPECT_TRUE((*p)->Put((*p)->Get(8)));  // room for one: this one is dropped, still true
  EXPECT_EQ((*p)->Get(5).size(), 8u);
  EXPECT_EQ(bytepool::NextPow2(1), 1u);
  EXPECT_EQ(bytepool::NextPow2(1025), 2048u);
  for (int i = 0; i < 31; ++i) EXPECT_EQ(bytepool::Log2(uint64_t(1) << i), i);
}

}  // namespace
}  // namespace kestrixsdk
