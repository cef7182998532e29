// Reading the profile update.
#include "testkit/platform/profile_update.h"

namespace testkit {

ProfileUpdate ParseProfileUpdate(const Bytes& b) {
  ProfileUpdate u;
  if (b.size() < 10) {
    u.problem = "shorter than the 10-byte head";
    return u;
  }
  auto le = [&](size_t at, int n) {
    uint32_t v = 0;
    for (int i = 0; i < n; ++i) v |= uint32_t{b[at + i]} << (8 * i);
    return v;
  };
  u.userID = le(0, 4);
  u.avatarID = static_cast<int32_t>(le(4, 4));
  u.flag = b[8];
  u.sex = b[9];
  size_t at = 10;
  auto ztext = [&](std::string& out, const char* what) {
    while (at < b.size() && b[at] != 0) out.push_back(static_cast<char>(b[at++]));
    if (at >= b.size()) {
      u.problem = std::string(what) + " has no terminator";
      return false;
    }
    ++at;
    return true;
  };
  if (!ztext(u.avatarURL, "avatar address")) return u;
  for (;;) {
    if (at + 2 > b.size()) {
      u.problem = "nickname has no terminator";
      return u;
    }
    auto unit = static_cast<char16_t>(le(at, 2));
    at += 2;
    if (unit == 0) break;
    u.nickname.push_back(unit);
  }
  if (!u.nickname.empty() && !(u.flag & 1)) u.problem = "nickname without flag bit 1";
  std::string hd;
  if (!ztext(hd, "high-resolution address")) return u;
  u.avatarURLHD = hd;
  if (!hd.empty() && !(u.flag & 4)) u.problem = "high-resolution address without flag bit 4";
  if (at != b.size()) u.problem = "bytes after the last terminator";
  return u;
}

std::vector<ProfileUpdate> ProfileUpdates(const FakeUpstream& parent) {
  std::vector<ProfileUpdate> out;
  for (const auto& m : parent.Received()) {
    if (m.GetMessageID() == kProfileUpdate) out.push_back(ParseProfileUpdate(m.GetBody()));
  }
  return out;
}

}  // namespace testkit
