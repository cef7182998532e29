// RSA helpers: round trips and known answers across key formats.
#include <gtest/gtest.h>
#include <openssl/evp.h>

#include "libs/utils/rsa/rsa.h"

using namespace utils::rsa;

namespace {

// A 1024-bit test key in PKCS#8, PKCS#1 and PKIX form; the signatures of "abc" were made
// with the OpenSSL command line (SHA-256 with the PKCS#8 key, MD5 with the PKCS#1 key).
const char kPKCS8[] =
    "-----BEGIN PRIVATE KEY-----\n"
    "MIICdwIBADANBgkqhkiG9w0BAQEFAASCAmEwggJdAgEAAoGBAJybKIrtrd8fk6+8\n"
    "8RrnnkRXHx0s93atIXRPe5VomhxWg/g/qpztQ1LDpX/+PWG8La2z6LkvqRoeo82n\n"
    "O1XjpnKRPoKb4aeDaSLEFhHNj99gFiD4SOQ1HhWtqUlEHqtb9+vSmfxosIISZGuo\n"
    "MpHbGCbZtOpcMJVS0AfNKmqd0VabAgMBAAECgYA7eDQ6Ja3MOBqGNtK8K86PFyJq\n"
    "muPSPkag+3nrr9AuCLCOueaZNwREzqTvaOV4UtRpzRMIF9A4agA8HVBL+mn/KYPN\n"
    "mSszDUu4og7OyrO5Jw676PaFG/9jNwW8Ypg97MpdGunxbxfTsdkaaawSRv9Wpwe9\n"
    "T5FEBSu4ERKHscLKCQJBAM4t/QskHEivJIzwkNft5iguTDmFtD/t1ONdCIe7H58K\n"
    "RpwR8jEeHjixXT/fHoDe2kahy27jpeBP54eKZSlp2H8CQQDCcpzSzWdDQaGo6R0A\n"
    "GVwtPVpxHZWVQGPx+9GOWa+gk2SJ+ZbFeKprSUmw3yRHiYbvsLTW1DJbPtMv53ai\n"
    "TtPlAkAJpHr2H203NQG3mbScdKLT9D5aXldsufm/3GT+vBChhoCA4hH6nBb7vcfH\n"
    "qe6qRkHdFcoG2Jy0XehNHXrXsfyPAkEAhjfAog2gKp+B6+rE1s2qf5uq8wtdtgEV\n"
    "O/H7KwwjG27B5i8+8B2jXJzg3dKY4zw9xPMvUF52R99svNNDYzOQNQJBAKPJ4gvc\n"
    "ermM+ckfIa0ydbVCvYyLpiJMaNdEA1ig8HxzVK1f/xaCo48tNeDI2FOzHpGwVe8y\n"
    "DkgEszL8XBa9yZs=\n"
    "-----END PRIVATE KEY-----\n";
const char kPKCS1[] =
    "-----BEGIN RSA PRIVATE KEY-----\n"
    "MIICXQIBAAKBgQCcmyiK7a3fH5OvvPEa555EVx8dLPd2rSF0T3uVaJocVoP4P6qc\n"
    "7UNSw6V//j1hvC2ts+i5L6kaHqPNpztV46ZykT6Cm+Gng2kixBYRzY/fYBYg+Ejk\n"
    "NR4VralJRB6rW/fr0pn8aLCCEmRrqDKR2xgm2bTqXDCVUtAHzSpqndFWmwIDAQAB\n"
    "AoGAO3g0OiWtzDgahjbSvCvOjxciaprj0j5GoPt566/QLgiwjrnmmTcERM6k72jl\n"
    "eFLUac0TCBfQOGoAPB1QS/pp/ymDzZkrMw1LuKIOzsqzuScOu+j2hRv/YzcFvGKY\n"
    "PezKXRrp8W8X07HZGmmsEkb/VqcHvU+RRAUruBESh7HCygkCQQDOLf0LJBxIrySM\n"
    "8JDX7eYoLkw5hbQ/7dTjXQiHux+fCkacEfIxHh44sV0/3x6A3tpGoctu46XgT+eH\n"
    "imUpadh/AkEAwnKc0s1nQ0GhqOkdABlcLT1acR2VlUBj8fvRjlmvoJNkifmWxXiq\n"
    "a0lJsN8kR4mG77C01tQyWz7TL+d2ok7T5QJACaR69h9tNzUBt5m0nHSi0/Q+Wl5X\n"
    "bLn5v9xk/rwQoYaAgOIR+pwW+73Hx6nuqkZB3RXKBtictF3oTR1617H8jwJBAIY3\n"
    "wKINoCqfgevqxNbNqn+bqvMLXbYBFTvx+ysMIxtuweYvPvAdo1yc4N3SmOM8PcTz\n"
    "L1BedkffbLzTQ2MzkDUCQQCjyeIL3Hq5jPnJHyGtMnW1Qr2Mi6YiTGjXRANYoPB8\n"
    "c1StX/8WgqOPLTXgyNhTsx6RsFXvMg5IBLMy/FwWvcmb\n"
    "-----END RSA PRIVATE KEY-----\n";
const char kPub[] =
    "-----BEGIN PUBLIC KEY-----\n"
    "MIGfMA0GCSqGSIb3DQEBAQUAA4GNADCBiQKBgQCcmyiK7a3fH5OvvPEa555EVx8d\n"
    "LPd2rSF0T3uVaJocVoP4P6qc7UNSw6V//j1hvC2ts+i5L6kaHqPNpztV46ZykT6C\n"
    "m+Gng2kixBYRzY/fYBYg+EjkNR4VralJRB6rW/fr0pn8aLCCEmRrqDKR2xgm2bTq\n"
    "XDCVUtAHzSpqndFWmwIDAQAB\n"
    "-----END PUBLIC KEY-----\n";
const char kEcPub[] =
    "-----BEGIN PUBLIC KEY-----\n"
    "MFkwEwYHKoZIzj0CAQYIKoZIzj0DAQcDQgAEQJ163//RHUsvb8mXsqWEn/ljsFlf\n"
    "WC7j5xrgUdzcYv+h0k8u59usEe7WAVVJpM+Eb6nLYRx5OjGKzcrhDrRfQg==\n"
    "-----END PUBLIC KEY-----\n";
const char kEcPriv[] =
    "-----BEGIN PRIVATE KEY-----\n"
    "MIGHAgEAMBMGByqGSM49AgEGCCqGSM49AwEHBG0wawIBAQQg1Y8/+qR7y41Azrps\n"
    "z2fewGIs0OqmVUkzuARgSw+iMZOhRANCAARAnXrf/9EdSy9vyZeypYSf+WOwWV9Y\n"
    "LuPnGuBR3Nxi/6HSTy7n26wR7tYBVUmkz4RvqcthHHk6MYrNyuEOtF9C\n"
    "-----END PRIVATE KEY-----\n";
const char kSigSHA256[] =
    "ODznYzZw2jdEoGVzMdtTf01fPCdxCZgJ9qyizbbnLyUkNM1SRyNDIgNJ8AiiGbgC39aLOVbyuxA2kPyOH/"
    "Wu0tkXbhSPPYmQrFEDAMpVTFpLfvpywZ1nq8Bpq6zR07hodS21byFzzSiyST76JvqBaF0tH7TYq5GypoIfeqGLYnI=";
const char kSigMD5[] =
    "DVxAr/T4HehL+vg9yl5qVoZ6FRKwYDj8esI4M2/GH8HPoAqENslnoM7/"
    "AfD2Epi43bIqENj6gocWZyqukpKQKVJmIhpbKjGIFAMac8nCoUTb0KMVXJYfr6NKkS1vFeH1byTNO+"
    "FxMOkqVLS7kMQYqRmduGcKoN2wxQvPqKjqi/c=";

Bytes B64(const char* s) {
  std::string in(s);
  Bytes out(in.size());
  int n = EVP_DecodeBlock(out.data(), reinterpret_cast<const unsigned char*>(in.data()),
                          static_cast<int>(in.size()));
  while (!in.empty() && in.back() == '=') in.pop_back(), --n;
  out.resize(static_cast<size_t>(n));
  return out;
}

// The bare base64 body of a PEM text, wrapped again with other marker lines.
std::string Rewrap(const char* pem, const char* label) {
  std::string s(pem), body;
  auto a = s.find('\n') + 1;
  auto b = s.find("-----END");
  body = s.substr(a, b - a);
  return std::string("-----BEGIN ") + label + "-----\n" + body + "-----END " + label + "-----\n";
}

const Bytes kMsg = {'a', 'b', 'c'};

}  // namespace

TEST(Rsa, KnownAnswersAndRoundTrips) {
  auto p8 = NewDefault(kPKCS8, kPub);
  ASSERT_TRUE(p8) << p8.error().Text();
  auto p1 = NewDefault(kPKCS1, kPub, {0});
  ASSERT_TRUE(p1) << p1.error().Text();
  std::shared_ptr<Cipher> c8 = *p8, c1 = *p1;
  // PKCS#1 v1.5 signatures are deterministic: both key forms give the known answers.
  for (auto* c : {&c8, &c1}) {
    EXPECT_EQ(*(*c)->Sign(kMsg, Hash::SHA256), B64(kSigSHA256));
    EXPECT_EQ(*(*c)->Sign(kMsg, Hash::MD5), B64(kSigMD5));
    EXPECT_FALSE((*c)->Verify(kMsg, B64(kSigSHA256), Hash::SHA256));
    EXPECT_TRUE((*c)->Verify(kMsg, B64(kSigSHA256), Hash::MD5));  // another hash fails
    EXPECT_TRUE((*c)->Verify(Bytes{'a', 'b', 'd'}, B64(kSigSHA256), Hash::SHA256));
    auto ct = (*c)->Encrypt(kMsg);
    ASSERT_TRUE(ct);
    EXPECT_EQ(ct->size(), 128u);
    EXPECT_NE(*ct, *(*c)->Encrypt(kMsg));  // fresh random padding
    EXPECT_EQ(*c8->Decrypt(*ct), kMsg);
    EXPECT_EQ(*c1->Decrypt(*ct), kMsg);
  }
  Bytes junk(128, 0x55);
  EXPECT_FALSE(c8->Decrypt(junk));
  EXPECT_FALSE(c8->Encrypt(Bytes(200, 1)));  // longer than the key allows
  // The callers' form: bare base64 bodies wrapped in generic marker lines.
  EXPECT_TRUE(NewDefault(Rewrap(kPKCS8, "PRIVATE KEY"), Rewrap(kPub, "PUBLIC KEY")));
}

TEST(Rsa, KeyErrors) {
  struct Case {
    const char* name;
    utils::Result<std::shared_ptr<Cipher>> res;
    const char* want;
  };
  const Case cases[] = {
      {"no private block", NewDefault("junk", "junk"), "private key error"},
      {"no public block", NewDefault(kPKCS8, "junk"), "public key error"},
      {"PKCS#8 read as PKCS#1", NewDefault(kPKCS8, kPub, {0}), "PKCS#1"},
      {"PKCS#1 read as PKCS#8", NewDefault(kPKCS1, kPub, {1}), "PKCS#8"},
      {"unknown type", NewDefault(kPKCS8, kPub, {2}), "unsupport private key type"},
      {"EC public key", NewDefault(kPKCS8, kEcPub), "not an RSA key"},
      {"EC private key", NewDefault(Rewrap(kEcPriv, "PRIVATE KEY").c_str(), kPub), "PKCS#8"},
      {"private key as public", NewDefault(kPKCS8, kPKCS8), "public key"},
  };
  for (const auto& c : cases) {
    ASSERT_FALSE(c.res) << c.name;
    EXPECT_NE(c.res.error().Text().find(c.want), std::string::npos)
        << c.name << ": " << c.res.error().Text();
  }
  EXPECT_TRUE(FirstPEMBody("nothing").empty());
}
