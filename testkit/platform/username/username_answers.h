// The fake user server's side of user-name logins: reads request 21771 and answers 21742
// from a table of accounts, as the platform's user server would.
//
//   testkit::UserAccounts accounts;
//   accounts.Add({.name = u"alice", .password = "123456", .userID = 1001, .hallID = 12});
//   parent.SetHook(21771, accounts.Hook());
//
// Unknown name: result 1; wrong digest: result 2; an account with `result` set answers that
// result (5 carries the account's user ID at offset 77); otherwise result 0 with the user ID,
// the hall ID and a fresh login GUID. Every request is recorded. Any thread.
#pragma once

#include <array>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "testkit/platform/platform.h"

namespace testkit {

// The 147-byte body of 21771, field by field.
struct LoginByUsernameRequest {
  uint32_t userID = 0;
  std::array<uint8_t, 16> password{};  // raw MD5 digest
  std::u16string userName;             // up to the first zero unit of 36
  uint32_t ip = 0;
  uint32_t gameShortName = 0;
  uint32_t appID = 0;
  uint32_t channelID = 0;
  uint64_t version = 0;
  uint16_t clientType = 0;
  uint8_t isZoltePlatform = 0;
};
// Nothing when the body is not 147 bytes.
std::optional<LoginByUsernameRequest> ParseLoginByUsername(const Bytes& body);

// The digest a client's password becomes: three rounds of upper-case hex MD5, raw bytes of
// the last one.
std::array<uint8_t, 16> UsernameDigest(const std::string& password);

// A 21742 body: 97 bytes (user name, result, user ID, hall ID, GUID).
Bytes LoginReplyBody(const std::u16string& userName, uint8_t result, uint32_t userID,
                     uint32_t hallID, const std::array<uint8_t, 16>& guid);

struct UserAccount {
  std::u16string name;
  std::string password;
  uint32_t userID = 0;
  uint32_t hallID = 0;
  uint8_t result = 0;  // non-zero: the user server refuses with this result
  // The user name the answer carries (empty: the name as stored).
  std::u16string answerName;
  // An account made by a registration (20503) keeps the registration's digest instead of a
  // password; a login matches it when its digest is the MD5 of this digest's upper-case hex
  // (the same password, upper-cased, through the login's three rounds).
  std::optional<std::array<uint8_t, 16>> registeredDigest;
};

class UserAccounts {
 public:
  void Add(UserAccount a);
  // The hook for FakeUpstream::SetHook(21771, ...). The accounts object must outlive it.
  testkit::Hook Hook();
  std::vector<LoginByUsernameRequest> Requests() const;
  // The GUID of the n-th successful answer.
  std::array<uint8_t, 16> LoginGUID(size_t n) const;

 private:
  mutable std::mutex mu_;
  std::vector<UserAccount> accounts_;
  std::vector<LoginByUsernameRequest> requests_;
  std::vector<std::array<uint8_t, 16>> guids_;
};

}  // namespace testkit
