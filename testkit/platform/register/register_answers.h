// The fake database server's side of registrations: reads request 20503 and answers 20504,
// as the platform's database server would: a new account per user name (result 1 for a name
// already taken), unless a scripted answer says otherwise. Optionally enters each new
// account in a UserAccounts table, so that the account can log in by user name afterwards.
//
//   testkit::RegisterAnswers reg(parent, &accounts);
//   reg.Script({.result = 254});                     // the next registration is refused
//   reg.Script({.kind = RegisterScript::Kind::NoReply});
//   auto req = reg.Requests().back();                // the parsed 20503
//
// Declare it after the FakeUpstream it serves. Any thread.
#pragma once

#include <array>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "testkit/platform/platform.h"
#include "testkit/platform/username/username_answers.h"

namespace testkit {

inline constexpr uint16_t kRegisterRequest = 20503;
inline constexpr uint16_t kRegisterReply = 20504;

struct RegGiveRecord {
  uint32_t propID = 0;
  int64_t propCount = 0;
};

// The 20503 body, field by field (texts up to their first zero).
struct RegisterRequest {
  int64_t version = 0;
  uint32_t spreadID = 0, appID = 0, channelID = 0;
  uint16_t clientType = 0, userFrom = 0, giftCount = 0;
  std::u16string nickname;
  std::string name;
  std::array<uint8_t, 16> password{};
  std::string avatar, devCode, ip;
  uint8_t sex = 0;
  std::string unionID, openID;
  std::vector<RegGiveRecord> gifts;
  std::string source, type, city;
  Bytes raw;
};
// Nothing when the body is shorter than its fixed part or its trailer is cut.
std::optional<RegisterRequest> ParseRegisterRequest(const Bytes& body);

// A 20504 body: user name (128 bytes), user ID, user-from, result (135 bytes).
Bytes RegisterReplyBody(const std::string& userName, uint32_t userID, uint16_t userFrom,
                        uint8_t result);

struct RegisterScript {
  enum class Kind { Reply, NoReply, Short } kind = Kind::Reply;
  uint8_t result = 0;  // the answer's result (0: an account is made)
};

class RegisterAnswers {
 public:
  // Installs the hook of 20503 on parent. New accounts get user IDs 3000, 3001, ...
  explicit RegisterAnswers(FakeUpstream& parent, UserAccounts* accounts = nullptr,
                           uint32_t hallID = 12);
  void Script(RegisterScript s);
  std::vector<RegisterRequest> Requests() const;
  size_t Accounts() const;

  struct State;

 private:
  std::shared_ptr<State> st_;
};

}  // namespace testkit
