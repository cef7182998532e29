// Password digest and AES-GCM.
#include <gtest/gtest.h>

#include "internal/pkg/utils/crypto.h"

using namespace brisend::utils;
using V = std::vector<uint8_t>;

TEST(PasswordMd5, Rounds) {
  EXPECT_EQ(PasswordMd5("abc", 1), "900150983CD24FB0D6963F7D28E17F72");
  EXPECT_EQ(PasswordMd5("abc", 2), "1CEB3E00BFA610E1C55453734A5C6B7E");
  EXPECT_EQ(PasswordMd5("abc", 0), "abc");
  EXPECT_EQ(PasswordMd5("abc", -1), "abc");
}

TEST(AESGcm, RoundTripAndFailures) {
  V key(32, 7), other(32, 8);
  V plain = {'h', 'e', 'l', 'l', 'o'};
  auto sealed = AESGcmEncrypt(plain, key);
  ASSERT_TRUE(sealed);
  EXPECT_EQ(sealed->size(), 12 + plain.size() + 16);
  auto opened = AESGcmDecrypt(*sealed, key);
  ASSERT_TRUE(opened);
  EXPECT_EQ(*opened, plain);
  // Fresh nonce every time.
  EXPECT_NE(*AESGcmEncrypt(plain, key), *sealed);
  EXPECT_EQ(AESGcmEncrypt({}, key)->size(), 28u);
  EXPECT_TRUE(AESGcmDecrypt(*AESGcmEncrypt({}, key), key)->empty());

  const std::string auth = "cipher: message authentication failed";
  EXPECT_EQ(AESGcmDecrypt(*sealed, other).error().Text(), auth);
  V altered = *sealed;
  altered[14] ^= 1;
  EXPECT_EQ(AESGcmDecrypt(altered, key).error().Text(), auth);
  EXPECT_EQ(AESGcmDecrypt(V(11, 0), key).error().Text(), "encrypted data is too short");
  for (size_t n : {12, 20, 27}) EXPECT_EQ(AESGcmDecrypt(V(n, 0), key).error().Text(), auth) << n;
  for (size_t k : {16, 24}) {
    auto s = AESGcmEncrypt(plain, V(k, 1));
    ASSERT_TRUE(s) << k;
    EXPECT_EQ(*AESGcmDecrypt(*s, V(k, 1)), plain);
  }
  EXPECT_EQ(AESGcmEncrypt(plain, V(5, 1)).error().Text(), "crypto/aes: invalid key size 5");
  EXPECT_FALSE(AESGcmDecrypt(*sealed, V(0)));
}
