// Fake SMS gateway: speaks the open-platform API of "alibaba.aliqin.fc.sms.num.send" (form
// POST, MD5 signature) over HTTP on loopback, checks each request's signature against the
// account's secret, and records every message so that a test or the demo can read the code.
//
//   testkit::FakeSmsGateway gw({.key = "k", .secret = "s"});
//   ... alidayu.endpoint = gw.Endpoint() ...
//   auto m = gw.WaitMessage("13800138000");       // the n-th SMS to that number
//   m->code                                        // "0427"
//   gw.Script({.kind = SmsAnswer::Kind::Refuse});  // the next request is refused
//
// Requests with a bad signature, another app key or method are refused with the gateway's
// error answer and not recorded as messages. Any thread.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "testkit/httpstub/httpstub.h"

namespace testkit {

struct SmsMessage {
  std::string phone;         // rec_num
  std::string signName;      // sms_free_sign_name
  std::string templateCode;  // sms_template_code
  std::string param;         // sms_param as sent
  std::string code;          // "code" of sms_param
  std::string product;       // "product" of sms_param
  std::map<std::string, std::string> form;  // every parameter as received
};

struct SmsAnswer {
  enum class Kind {
    Accept,  // success answer, message recorded
    Refuse,  // error_response (isv.BUSINESS_LIMIT_CONTROL), not recorded
    Status500,
    Hang,  // never answers
  };
  Kind kind = Kind::Accept;
};

struct SmsAccount {
  std::string key = "dev-sms-key";
  std::string secret = "dev-sms-secret";
};

// The signature rule of the gateway, written out on its own (for tests): secret, then each
// name and value (sorted by name, "sign" and empty ones left out), then the secret; MD5 in
// upper-case hex.
std::string SmsSignature(const std::map<std::string, std::string>& form,
                         const std::string& secret);

class FakeSmsGateway {
 public:
  static constexpr const char* kPath = "/router/rest";
  explicit FakeSmsGateway(SmsAccount account = {});
  ~FakeSmsGateway();
  FakeSmsGateway(const FakeSmsGateway&) = delete;
  FakeSmsGateway& operator=(const FakeSmsGateway&) = delete;

  const SmsAccount& Account() const { return account_; }
  // "http://127.0.0.1:port/router/rest": the `endpoint` setting.
  std::string Endpoint() const;
  HttpStub& Http() { return *http_; }

  // The answer to the next request (first in, first out); Accept when none is queued.
  void Script(SmsAnswer a);
  // Called for every recorded message (on the server thread; must not block).
  void OnMessage(std::function<void(const SmsMessage&)> fn);

  std::vector<SmsMessage> Messages() const;
  // Waits until the n-th message (from 0) to phone arrived.
  std::optional<SmsMessage> WaitMessage(
      const std::string& phone, size_t nth = 0,
      std::chrono::milliseconds limit = std::chrono::seconds(20)) const;
  // Requests refused for their signature, key or method so far.
  size_t BadRequests() const;

  struct State;

 private:
  SmsAccount account_;
  std::shared_ptr<State> st_;
  std::unique_ptr<HttpStub> http_;
};

}  // namespace testkit
