// The user and database servers behind the fake parent: answers to the login server's
// routed requests 21773 (guest login, reply 21742) and 20488 (role allocation, reply 20489),
// scriptable per request, on top of FakeUpstream's hook table. Every request is recorded by
// the FakeUpstream (WaitMessage, Received).
//
//   testkit::CoreAnswers core(parent);
//   core.Script(21773, {.kind = CoreAnswer::Kind::Reply, .body = LoginReplyBody(5, 1234)});
//   core.Script(21773, {.kind = CoreAnswer::Kind::Hold});  // answered by ReleaseHeld()
//
// Declare it after the FakeUpstream it serves (it must go first). Any thread.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "testkit/platform/platform.h"

namespace testkit {

inline constexpr uint16_t kGuestLoginRequest = 21773;
inline constexpr uint16_t kLoginReply = 21742;
inline constexpr uint16_t kAllocRoleRequest = 20488;
inline constexpr uint16_t kAllocRoleReply = 20489;

struct CoreAnswer {
  enum class Kind {
    Reply,        // one reply (body, or the default body when empty)
    NoReply,      // nothing
    TwoReplies,   // the reply twice
    UnknownGuid,  // the reply routed to a GUID nobody waits for
    NoRoute,      // the reply without a route header
    Hold,         // kept until ReleaseHeld
  };
  Kind kind = Kind::Reply;
  Bytes body;
  std::chrono::milliseconds delay{0};  // sent this long after the request (its own thread)
};

// 21742 body: UserName [36] u16 | Result u8 | UserID u32 | HallID u32 | GUID [16] (97 bytes;
// cut it for short replies).
Bytes LoginReplyBody(uint8_t result, uint32_t userID, uint32_t hallID = 0,
                     std::array<uint8_t, 16> guid = {}, std::u16string userName = u"guest");
// 20489 body: Result u16 | UserName [36] u16 | UserID u32 (78 bytes).
Bytes AllocRoleReplyBody(uint16_t result, std::u16string userName, uint32_t userID);

class CoreAnswers {
 public:
  // Installs the hooks of 21773 and 20488 on parent. Default answers: a successful login
  // (user ID 1000 + n for the n-th login request, hall 12, login GUID of bytes 0xA0..) and a
  // successful allocation (result 0, user name "g<userID>", user ID 2000 + n).
  explicit CoreAnswers(FakeUpstream& parent);
  ~CoreAnswers();
  CoreAnswers(const CoreAnswers&) = delete;
  CoreAnswers& operator=(const CoreAnswers&) = delete;

  // Answers requests of another ID too: replies carry replyID, and an answer without a body
  // gets defaultBody(request, n) for the n-th request of that ID (from 0).
  using BodyFunc = std::function<Bytes(const pactline::Message& request, uint32_t n)>;
  void Serve(uint16_t requestID, uint16_t replyID, BodyFunc defaultBody);

  // The answer to every later request of this ID that has no script.
  void SetDefault(uint16_t requestID, CoreAnswer a);
  // Queues the answer to the next request of this ID (first in, first out).
  void Script(uint16_t requestID, CoreAnswer a);
  // Sends every held reply now; returns how many.
  size_t ReleaseHeld();
  size_t Held() const;

 private:
  struct State;
  std::shared_ptr<State> st_;
};

}  // namespace testkit
