// Client of the SMS gateway's open-platform API (method "alibaba.aliqin.fc.sms.num.send"):
// one template SMS per call, sent as a signed form POST.
//
// Request (application/x-www-form-urlencoded, UTF-8), every value a text:
//   method              alibaba.aliqin.fc.sms.num.send
//   app_key             the account's key
//   sign_method         md5
//   timestamp           "yyyy-MM-dd HH:mm:ss" in GMT+8
//   format              json
//   v                   2.0
//   sms_type            normal
//   sms_free_sign_name  the signature name
//   rec_num             the phone number
//   sms_template_code   the template code
//   sms_param           the template parameters, a JSON object text
//   sign                see Sign
// Signature: every parameter but "sign" with a non-empty name and value, sorted by name in
// byte order, written name then value with nothing between them; the secret in front and
// behind; the MD5 of that text as 32 upper-case hex digits.
// Answer: {"alibaba_aliqin_fc_sms_num_send_response":{"result":{"success":true,...}}} on
// success, {"error_response":{"code":..,"msg":..,"sub_code":..}} on refusal.
//
// [thread-safe] Stateless; Send may run from any task at once.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <map>
#include <string>
#include <string_view>

#include "libs/utils/error.h"

namespace brisend::alidayu {

inline constexpr std::string_view kMethod = "alibaba.aliqin.fc.sms.num.send";
// The gateway's public HTTPS address (used when no endpoint is configured).
inline constexpr std::string_view kPublicEndpoint = "https://eco.taobao.com/router/rest";
inline constexpr std::chrono::seconds kDeadline{4};

struct Account {
  std::string key;
  std::string secret;
  std::string endpoint;  // empty: kPublicEndpoint
};

struct Message {
  std::string phone;
  std::string signName;
  std::string templateCode;
  std::string paramJSON;  // {"code":"1234","product":"..."}
};

// What the gateway answered: success and its response text.
struct Answer {
  bool success = false;
  std::string response;
};

using Params = std::map<std::string, std::string>;

// The parameters of one request, signed. `timestamp` is the GMT+8 time text.
Params BuildParams(const Account& a, const Message& m, std::string_view timestamp);
// The signature of params under secret (the "sign" entry itself is left out).
std::string Sign(const Params& params, std::string_view secret);
// "yyyy-MM-dd HH:mm:ss" of t in GMT+8.
std::string Timestamp(std::chrono::system_clock::time_point t);
// Reads the gateway's answer body: success only for a send response whose result says so.
bool IsSuccess(std::string_view body);

// Sends one SMS within kDeadline. A transport failure is the error; any HTTP answer is an
// Answer (success false unless status 200 and a successful result).
boost::asio::awaitable<::utils::Result<Answer>> Send(Account a, Message m,
                                                     std::chrono::system_clock::time_point now);

}  // namespace brisend::alidayu
