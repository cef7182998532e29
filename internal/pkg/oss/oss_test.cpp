// Signed PUT against a local HTTPS server: headers, signature recomputed here, errors.
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include "internal/pkg/httpclient/engine.h"
#include "internal/pkg/oss/oss.h"
#include "testkit/httpstub/httpstub.h"

namespace oss = brisend::oss;
using testkit::StubReply;

namespace {

::utils::Result<std::string> Put(const oss::Oss& o, std::string key, std::string body,
                                 std::vector<std::string> mime = {}) {
  boost::asio::io_context io;
  auto wrap = [&]() -> boost::asio::awaitable<std::optional<::utils::Result<std::string>>> {
    co_return co_await o.Putobject(key, body, mime);
  };
  auto fut = boost::asio::co_spawn(io, wrap(), boost::asio::use_future);
  io.run();
  return std::move(*fut.get());
}

// HMAC-SHA1 in standard base64, computed independently of the client.
std::string ExpectedAuth(const std::string& id, const std::string& secret, const std::string& sts) {
  unsigned char md[20];
  unsigned int len = 0;
  HMAC(EVP_sha1(), secret.data(), static_cast<int>(secret.size()),
       reinterpret_cast<const unsigned char*>(sts.data()), sts.size(), md, &len);
  unsigned char b64[64];
  int n = EVP_EncodeBlock(b64, md, static_cast<int>(len));
  return "OSS " + id + ":" + std::string(reinterpret_cast<char*>(b64), static_cast<size_t>(n));
}

struct Fixture : testing::Test {
  void SetUp() override { brisend::httpclient::SetCAFile(testkit::TestCA::File()); }
  testkit::HttpStub stub{testkit::HttpStub::Options{.tls = true}};
  oss::Oss client{"AKID123", "s3cr3t", stub.HostPort(), "b1"};
};

}  // namespace

TEST(OssPieces, StringToSignAndTypes) {
  EXPECT_EQ(oss::StringToSign("image/jpeg", "D", "b1", "img/x.jpg"),
            "PUT\n\nimage/jpeg\nD\n/b1/img/x.jpg");
  EXPECT_EQ(oss::TypeByExtension("img/a.jpg"), "image/jpeg");
  EXPECT_EQ(oss::TypeByExtension("img/a.PNG"), "image/png");
  EXPECT_EQ(oss::TypeByExtension("img/noext"), "");
  EXPECT_EQ(oss::TypeByExtension("img/a.b/x"), "");
  EXPECT_EQ(oss::TypeByExtension("img/a.zzz"), "");
  EXPECT_EQ(oss::HTTPDate(std::chrono::system_clock::from_time_t(1136214245)),
            "Mon, 02 Jan 2006 15:04:05 GMT");
  EXPECT_EQ(oss::Obj(), nullptr);
  oss::Init("a", "b", "c", "d");
  EXPECT_NE(oss::Obj(), nullptr);
}

using Oss = Fixture;

TEST_F(Oss, SignedPutOnTheWire) {
  stub.Set("/img/x.jpg", StubReply{200, {}, ""});
  stub.Set("/img/noext", StubReply{200, {}, ""});
  struct Case {
    std::string key;
    std::vector<std::string> mime;
    std::string want_type;
  };
  const Case cases[] = {
      {"img/x.jpg", {}, "image/jpeg"},
      {"img/noext", {}, ""},
      {"img/x.jpg", {"image/gif"}, "image/gif"},
      {"img/x.jpg", {""}, ""},  // a given type wins, also when empty
  };
  for (const auto& c : cases) {
    auto url = Put(client, c.key, "JPEGDATA", c.mime);
    ASSERT_TRUE(url) << url.error().Text();
    EXPECT_EQ(*url, "https://" + stub.HostPort() + "/" + c.key);
    auto r = stub.Requests().back();
    EXPECT_EQ(r.method, "PUT");
    EXPECT_EQ(r.body, "JPEGDATA");
    EXPECT_EQ(r.Header("Content-Length"), "8");
    EXPECT_TRUE(r.Has("Content-Type")) << c.key;
    EXPECT_EQ(r.Header("Content-Type"), c.want_type);
    EXPECT_FALSE(r.Has("Expect"));
    std::string date = r.Header("Date");
    EXPECT_EQ(date.size(), 29u);
    EXPECT_EQ(date.substr(25), " GMT");
    EXPECT_EQ(r.Header("Authorization"),
              ExpectedAuth("AKID123", "s3cr3t",
                           "PUT\n\n" + c.want_type + "\n" + date + "\n/b1/" + c.key));
  }
}

TEST_F(Oss, RefusedUploadErrorIsCutAndRedacted) {
  std::string reply =
      "<Error><Code>SignatureDoesNotMatch</Code><OSSAccessKeyId>AKID123</OSSAccessKeyId>" +
      std::string(1000, 'x') + "</Error>";
  stub.Set("/img/x.jpg", StubReply{403, {}, reply});
  auto res = Put(client, "img/x.jpg", "x");
  ASSERT_FALSE(res);
  const std::string t = res.error().Text();
  EXPECT_EQ(t.rfind("OSS错误返回|https://" + stub.HostPort() + "/img/x.jpg:403:<Error>", 0), 0u)
      << t;
  EXPECT_EQ(t.find("AKID123"), std::string::npos);
  EXPECT_EQ(t.find("s3cr3t"), std::string::npos);
  EXPECT_LT(t.size(), 400u);
}

TEST_F(Oss, SlowStoreTimesOut) {
  stub.Set("/img/slow.jpg", StubReply{200, {}, "", {}, true});
  auto res = Put(client, "img/slow.jpg", "x");
  ASSERT_FALSE(res);
  EXPECT_NE(res.error().Text().find("timeout"), std::string::npos) << res.error().Text();
}

TEST(OssTls, UntrustedStoreRefused) {
  testkit::HttpStub bad(testkit::HttpStub::Options{.tls = true, .untrusted_cert = true});
  bad.Set("/img/x.jpg", StubReply{200, {}, ""});
  brisend::httpclient::SetCAFile(testkit::TestCA::File());
  oss::Oss c("id", "sec", bad.HostPort(), "b");
  EXPECT_FALSE(Put(c, "img/x.jpg", "x"));
  EXPECT_EQ(bad.Requests().size(), 0u);
}
