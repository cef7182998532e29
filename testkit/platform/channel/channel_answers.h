// The fake user server's answers to channel logins (21770 -> 21772) and the fake database
// server's answers to account upgrades (20507 -> 20508), on top of CoreAnswers (scripts,
// holds, delays, two answers, unknown GUID, no route header).
//
//   testkit::CoreAnswers core(parent);
//   testkit::ServeChannelLogin(core);
//   core.Script(21770, {.body = testkit::LoginByOtherReply{.result = 1}.Encode()});
//   auto req = testkit::ParseLoginByOther(parent.WaitMessage(21770)->GetBody());
//
// Default answers: login result 0 for user ID 3000 + n (the n-th request), hall 12, weight 7,
// login GUID bytes 0xB0.., the account name the request carried, and a full tail; upgrade
// result 0 echoing the old account name and user-from.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>

#include "testkit/platform/core_answers.h"

namespace testkit {

inline constexpr uint16_t kChannelLoginRequest = 21770;
inline constexpr uint16_t kChannelLoginReply = 21772;
inline constexpr uint16_t kChangeAccountRequest = 20507;
inline constexpr uint16_t kChangeAccountReply = 20508;

// The 328-byte body of 21770, field by field.
struct LoginByOtherRequest {
  uint32_t userID = 0;
  std::u16string userName;  // up to the first zero unit of 128
  uint64_t version = 0;
  uint32_t appID = 0;
  uint32_t channelID = 0;
  uint16_t userFrom = 0;
  uint16_t clientType = 0;
  uint8_t isZoltePlatform = 0;
  uint32_t ip = 0;
  bool reservedZero = true;  // every reserved byte (4..7, 264..287, 309..311, 316..327) is 0
};
// Nothing when the body is not 328 bytes.
std::optional<LoginByOtherRequest> ParseLoginByOther(const Bytes& body);

// A 21772 body: 291 fixed bytes, then the tail unless `tail` is false. Encode writes every
// field; cut the result to test short replies.
struct LoginByOtherReply {
  std::u16string userName = u"chan";
  uint16_t userFrom = 0;
  uint8_t result = 0;
  uint32_t userID = 3000;
  uint32_t hallID = 12;  // with result 5: the account ID shown
  std::array<uint8_t, 16> guid{};
  int64_t weight = 7;
  bool tail = true;
  std::u16string nickname = u"nick";
  int32_t avatarID = 5;
  uint8_t sex = 1;
  std::string avatar = "http://a/1.png";
  std::string avatarHD = "http://a/1_hd.png";
  uint8_t hasPassword = 1;
  Bytes Encode() const;
};

// The 322-byte body of 20507.
struct ChangeAccountRequest {
  std::string oldUserName;  // up to the first zero byte of 128
  std::string userName;
  std::array<uint8_t, 16> password{};
  std::string deviceCode;  // up to the first zero byte of 42
  int32_t userState = 0;
  uint16_t oldUserFrom = 0;
  uint16_t userFrom = 0;
};
std::optional<ChangeAccountRequest> ParseChangeAccount(const Bytes& body);
// A 131-byte 20508 body.
Bytes ChangeAccountReplyBody(uint8_t result, const std::string& oldUserName = "",
                             uint16_t oldUserFrom = 0);

// The default 21772 body for the n-th 21770 request.
Bytes DefaultLoginByOtherReply(const pactline::Message& request, uint32_t n);
// Installs the answers of 21770 and 20507 on core.
void ServeChannelLogin(CoreAnswers& core);

}  // namespace testkit
