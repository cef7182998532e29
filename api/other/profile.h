// Profile sync after a channel login: nickname, sex and avatar checked against what the user
// server holds, the avatar re-hosted in the object store, the user server told of changes
// with one profile update (21756) that awaits no reply.
//
// Profile update body, little-endian:
//   0  UserID u32 | 4  AvatarID i32 | 8  UpdateFlag u8 | 9  Sex u8 (1 male, 0 female)
//   10 AvatarURL bytes, 0
//      Nickname UTF-16LE units (only with UpdateNickname), 0 0
//      AvatarURLHD bytes (only with UpdateAvatarHD), 0
// Route header: an all-zero GUID, this login server, the user server's ID and type.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "internal/pkg/thirdparty/params.h"
#include "internal/pkg/thirdparty/result.h"
#include "libs/utils/error.h"

namespace brisend::roundtrip {
struct Upstream;
}

namespace brisend::other {

struct Profile {
  std::string NickName;
  std::int64_t Sex = 0;
  std::string AvatarURL;
  std::string AvatarURLHD;
};

// Inputs after userID are what the user server's login reply holds; the answer holds the new
// values where they changed (the avatar only when the update was sent), the inputs otherwise.
boost::asio::awaitable<Profile> Update(thirdparty::Params& params, thirdparty::Result& result,
                                       std::uint32_t userID, std::string nickname, std::int64_t sex,
                                       std::int32_t avatarID, std::string avatarURL,
                                       std::string avatarURLHD);
// The same with the parent link, this server's ID and the user server taken from up.
boost::asio::awaitable<Profile> UpdateVia(const roundtrip::Upstream& up, thirdparty::Params& params,
                                          thirdparty::Result& result, std::uint32_t userID,
                                          std::string nickname, std::int64_t sex,
                                          std::int32_t avatarID, std::string avatarURL,
                                          std::string avatarURLHD);

struct NicknameCheck {
  std::string nickname;
  std::int64_t sex = 0;
  bool changed = false;
};
// Cleans the channel's nickname and sex into result, then decides by the channel key (raw
// parameter "type") what the user server should hold.
NicknameCheck checkSexAndNickname(thirdparty::Params& params, thirdparty::Result& result,
                                  std::uint32_t userID, const std::string& nickname,
                                  std::int64_t sex);

struct AvatarCheck {
  std::int32_t avatarID = 0;  // 0 unchanged; -2 an address with a high-resolution one
  std::string avatarURL;
  std::string avatarURLHD;
  ::utils::Error err;
};
// Re-hosts the channel's avatar (newAvatarURL) in the object store unless the stored address
// (oldAvatarURL) already is the re-hosted one.
boost::asio::awaitable<AvatarCheck> checkAvatar(std::uint32_t userID, std::int32_t avatarID,
                                                std::string newAvatarURL, std::string oldAvatarURL);
// The address with its last path segment, when a positive number, replaced by "0".
std::string avatarToHD(std::string_view s);

// The object key of a re-hosted avatar: "img/[document/]<userID % 10000>/<md5>.jpg".
std::string AvatarObjectKey(std::string_view document, std::uint32_t userID,
                            std::string_view channelURL);

// The registration rule (ReplacePhoneRuns) with the first 12 upper-case hex digits of the
// open ID's MD5: every mobile-number-shaped run of digits in nickname replaced.
std::string MaskPhoneNumbers(std::string_view nickname, std::string_view openID);

struct MsgRouteUpdate {
  std::uint32_t UserID = 0;
  std::int32_t AvatarID = 0;
  std::uint8_t UpdateFlag = 0;
  std::uint8_t Sex = 0;
  std::string AvatarURL;
  std::vector<std::uint16_t> Nickname;  // UTF-16 code units
  std::string AvatarURLHD;
};
// The body; each text ends at its first zero (the terminator the reader looks for).
std::vector<std::uint8_t> EncodeMsgRouteUpdate(const MsgRouteUpdate& m);

}  // namespace brisend::other
