// libFuzzer target for the texts a channel or client hands profile sync: the nickname mask,
// the high-resolution address rule, the image sniffing, and the profile update written from
// them, which must read back as written (texts up to their first zero) with nothing left over.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "api/other/avatar_fetch.h"
#include "api/other/profile.h"
#include "internal/pkg/utils/wire.h"
#include "testkit/platform/profile_update.h"

namespace {
std::string UpToZero(std::string_view s) {
  return std::string(s.substr(0, s.find('\0')));
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace brisend::other;
  std::string_view in(reinterpret_cast<const char*>(data), size);
  // Three texts: split at the first two 0xFF bytes.
  size_t a = in.find('\xFF');
  size_t b = a == std::string_view::npos ? a : in.find('\xFF', a + 1);
  std::string_view nick = in.substr(0, a);
  std::string_view url = a == std::string_view::npos ? "" : in.substr(a + 1, b - a - 1);
  std::string_view hd = b == std::string_view::npos ? "" : in.substr(b + 1);

  std::string masked = MaskPhoneNumbers(nick, "openid");
  if (masked.size() < nick.size()) __builtin_trap();  // each 11-digit run becomes 12 characters
  std::string h = avatarToHD(url);
  if (h != url && (h.size() > url.size() || h.back() != '0')) __builtin_trap();
  (void)LooksLikeImage(in);

  MsgRouteUpdate m;
  m.UserID = size;
  m.AvatarID = -2;
  m.UpdateFlag = static_cast<uint8_t>(size & 7);
  m.Sex = 1;
  m.AvatarURL = std::string(url);
  m.Nickname = brisend::utils::String2Uint16s(masked);
  m.AvatarURLHD = std::string(hd);
  auto bytes = EncodeMsgRouteUpdate(m);
  auto got = testkit::ParseProfileUpdate(testkit::Bytes(bytes.begin(), bytes.end()));
  if (!got.problem.empty()) __builtin_trap();
  if (got.avatarURL != UpToZero(url)) __builtin_trap();
  if ((m.UpdateFlag & 4) && got.avatarURLHD != UpToZero(hd)) __builtin_trap();
  if (!(m.UpdateFlag & 4) && !got.avatarURLHD.empty()) __builtin_trap();
  if (!(m.UpdateFlag & 1) && !got.nickname.empty()) __builtin_trap();
  return 0;
}
