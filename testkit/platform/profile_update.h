// The profile update 21756 as the user server behind the fake parent reads it. The login
// server sends it without waiting for an answer; the fake parent records it like every
// message (FakeUpstream::WaitMessage(kProfileUpdate)).
//
//   auto m = parent.WaitMessage(testkit::kProfileUpdate);
//   auto u = testkit::ParseProfileUpdate(m->GetBody());   // u.problem empty when well-formed
//
// Body: UserID u32 | AvatarID i32 | UpdateFlag u8 | Sex u8 | AvatarURL bytes, 0 |
//       Nickname UTF-16LE (flag bit 1 only), 0 0 | AvatarURLHD bytes (flag bit 4 only), 0
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "testkit/platform/platform.h"

namespace testkit {

inline constexpr uint16_t kProfileUpdate = 21756;

struct ProfileUpdate {
  uint32_t userID = 0;
  int32_t avatarID = 0;
  uint8_t flag = 0;
  uint8_t sex = 0;
  std::string avatarURL;
  std::u16string nickname;
  std::string avatarURLHD;
  // Empty when the body has the layout above with nothing left over; otherwise what is wrong.
  std::string problem;
};
ProfileUpdate ParseProfileUpdate(const Bytes& body);

// Every profile update the fake received so far, parsed, in arrival order.
std::vector<ProfileUpdate> ProfileUpdates(const FakeUpstream& parent);

}  // namespace testkit
