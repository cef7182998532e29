// The user-event record sent to Kafka for every login, registration and role allocation:
// one compact JSON object, keys in a fixed order, zero values left out (but "event").
#pragma once

#include <cstdint>
#include <ctime>
#include <string>
#include <string_view>

namespace brisend::record {

// Event bits.
inline constexpr int kEventRegisterGuest = 1;
inline constexpr int kEventRegisterAccount = 2;
inline constexpr int kEventRegisterThirdparty = 4;
inline constexpr int kEventInvite = 8;
inline constexpr int kEventLoginThirdparty = 16;
inline constexpr int kEventDefence = 32;

struct Msg {
  uint32_t UserID = 0;
  std::string UserName;
  std::string NickName;
  uint16_t UserFrom = 0;
  uint32_t AppID = 0;
  uint32_t ChannelID = 0;
  int64_t Platform = 0;
  std::string LastLoginTime;
  std::string RegTime;
  std::string PhoneNumber;
  std::string Source;
  int64_t BrandID = 0;
  std::string City;
  std::string DeviceCode;
  std::string RegIP;
  int64_t WxLoginFrom = 0;
  int64_t ShareID = 0;
  std::string Tag;
  int64_t ShareAppID = 0;
  int64_t ShareChannelID = 0;
  int64_t ProductID = 0;
  int64_t GameID = 0;
  int64_t RoomID = 0;
  std::string ShareTime;
  int64_t MaterialID = 0;
  int64_t Region = 0;
  std::string UnionID;
  std::string OpenID;
  int64_t IsNewUser = 0;
  std::string ActionTime;
  uint32_t InviteUserID = 0;
  uint32_t HallID = 0;
  std::string HallIP;
  uint16_t HallPort = 0;
  bool IsMinGameLogin = false;
  uint64_t Version = 0;
  int64_t Event = 0;
};

// The record as compact JSON. Texts are escaped as JSON with <, > and & as \u003c, \u003e,
// \u0026; bytes that are not valid UTF-8 become U+FFFD.
std::string Encode(const Msg& m);

// Appends `s` as a quoted JSON text with the escaping above.
void AppendJSONString(std::string& out, std::string_view s);

// Local time as "2006-01-02 15:04:05".
std::string FormatTime(std::time_t t);
std::string NowText();

// The "sharetime" value of a share_time parameter: empty for an empty parameter; a positive
// number is milliseconds since the epoch (cut to seconds, local time); any other text is
// path-unescaped and read back as a local time in the record's format, the zero time
// ("0001-01-01 00:00:00") when that fails.
std::string ShareTime(std::string_view param);

}  // namespace brisend::record
