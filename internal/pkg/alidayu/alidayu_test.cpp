// The gateway client: its signature against the published rule, and calls to the fake.
#include "internal/pkg/alidayu/alidayu.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include "testkit/smsgateway/sms_gateway.h"

namespace brisend::alidayu {
namespace {

namespace asio = boost::asio;

std::string UpperMd5(const std::string& s) {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  EVP_Digest(s.data(), s.size(), md, &n, EVP_md5(), nullptr);
  char buf[3];
  std::string out;
  for (unsigned int i = 0; i < n; ++i) {
    std::snprintf(buf, sizeof buf, "%02X", md[i]);
    out += buf;
  }
  return out;
}

template <class F>
auto RunCo(F f) {
  asio::io_context ioc;
  auto fut = asio::co_spawn(ioc, f(), asio::use_future);
  ioc.run();
  return fut.get();
}

const Message kMsg{"13800138000", "签名", "SMS_1", R"({"code":"0427","product":"demo"})"};

TEST(Alidayu, SignatureFollowsThePublishedRule) {
  Account a{"12345678", "s3cr3t", ""};
  Params p = BuildParams(a, kMsg, "2026-01-02 03:04:05");
  // Names in byte order, each name followed by its value, the secret on both sides.
  const std::string text = std::string("s3cr3t") + "app_key12345678" + "formatjson" +
                           "methodalibaba.aliqin.fc.sms.num.send" + "rec_num13800138000" +
                           "sign_methodmd5" + "sms_free_sign_name签名" +
                           R"(sms_param{"code":"0427","product":"demo"})" +
                           "sms_template_codeSMS_1" + "sms_typenormal" +
                           "timestamp2026-01-02 03:04:05" + "v2.0" + "s3cr3t";
  EXPECT_EQ(p.at("sign"), UpperMd5(text));
  EXPECT_EQ(p.at("sign"), testkit::SmsSignature(p, "s3cr3t"));
  // An empty value takes no part; the sign entry itself is ignored.
  Params q = p;
  q["extra"] = "";
  q["sign"] = "whatever";
  EXPECT_EQ(Sign(q, "s3cr3t"), p.at("sign"));
}

TEST(Alidayu, TimestampIsGmtPlus8) {
  EXPECT_EQ(Timestamp(std::chrono::system_clock::time_point{}), "1970-01-01 08:00:00");
  EXPECT_EQ(Timestamp(std::chrono::system_clock::from_time_t(1767225599)),
            "2026-01-01 07:59:59");
}

TEST(Alidayu, AnswerReading) {
  struct Case {
    std::string body;
    bool ok;
  } cases[] = {
      {R"({"alibaba_aliqin_fc_sms_num_send_response":{"result":{"success":true}}})", true},
      {R"({"alibaba_aliqin_fc_sms_num_send_response":{"result":{"success":"true"}}})", true},
      {R"({"alibaba_aliqin_fc_sms_num_send_response":{"result":{"success":false}}})", false},
      {R"({"error_response":{"code":15,"msg":"Remote service error"}})", false},
      {R"({"alibaba_aliqin_fc_sms_num_send_response":{"result":[]}})", false},
      {"not json", false},
      {"", false},
  };
  for (const auto& c : cases) EXPECT_EQ(IsSuccess(c.body), c.ok) << c.body;
}

TEST(Alidayu, SendsToTheGatewayAndReadsItsAnswer) {
  testkit::FakeSmsGateway gw({.key = "k1", .secret = "sec"});
  Account a{"k1", "sec", gw.Endpoint()};
  auto r = RunCo([&]() { return Send(a, kMsg, std::chrono::system_clock::now()); });
  ASSERT_TRUE(r) << r.error().Text();
  EXPECT_TRUE(r->success) << r->response;
  auto m = gw.WaitMessage("13800138000");
  ASSERT_TRUE(m);
  EXPECT_EQ(m->code, "0427");
  EXPECT_EQ(m->product, "demo");
  EXPECT_EQ(m->signName, "签名");
  EXPECT_EQ(m->templateCode, "SMS_1");
  EXPECT_EQ(gw.BadRequests(), 0u);
  auto req = gw.Http().Requests();
  ASSERT_EQ(req.size(), 1u);
  EXPECT_EQ(req[0].Header("Content-Type"), "application/x-www-form-urlencoded;charset=utf-8");

  // Refused by the gateway: an answer without success, carrying the gateway's text.
  gw.Script({testkit::SmsAnswer::Kind::Refuse});
  r = RunCo([&]() { return Send(a, kMsg, std::chrono::system_clock::now()); });
  ASSERT_TRUE(r);
  EXPECT_FALSE(r->success);
  EXPECT_NE(r->response.find("isv.BUSINESS_LIMIT_CONTROL"), std::string::npos);

  // Another secret: the gateway refuses the signature.
  Account wrong{"k1", "other", gw.Endpoint()};
  r = RunCo([&]() { return Send(wrong, kMsg, std::chrono::system_clock::now()); });
  ASSERT_TRUE(r);
  EXPECT_FALSE(r->success);
  EXPECT_EQ(gw.BadRequests(), 1u);
  EXPECT_EQ(gw.Messages().size(), 1u);
}

TEST(Alidayu, AHangingGatewayEndsAtTheDeadline) {
  testkit::FakeSmsGateway gw;
  gw.Script({testkit::SmsAnswer::Kind::Hang});
  Account a{gw.Account().key, gw.Account().secret, gw.Endpoint()};
  const auto start = std::chrono::steady_clock::now();
  auto r = RunCo([&]() { return Send(a, kMsg, std::chrono::system_clock::now()); });
  const auto took = std::chrono::steady_clock::now() - start;
  ASSERT_FALSE(r);
  EXPECT_GE(took, kDeadline - std::chrono::milliseconds(100));
  EXPECT_LT(took, kDeadline + std::chrono::seconds(3));
  // The error names no parameter value.
  EXPECT_EQ(r.error().Text().find("0427"), std::string::npos) << r.error().Text();
}

}  // namespace
}  // namespace brisend::alidayu
