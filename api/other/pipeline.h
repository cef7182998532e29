// The channel login pipeline: verification, optional account upgrade, login at the user
// server, registration of an unknown account and the second login, profile sync, hall
// choice, login data, records and the success reply text.
//
// 21770 MsgRouteLoginByOtherV3, to the user server (328 bytes, little-endian, packed):
//   0 UserID u32 | 4 ByFlag u8 = 0 | 5 ByRe [3] | 8 UserName [128] u16 (UTF-16, cut, zero-
//   filled) | 264 SIP [24] | 288 Version u64 | 296 AppID u32 | 300 ChannelID u32 |
//   304 UserFrom u16 | 306 ClientType u16 (brand client | session) | 308 IsZoltePlatform u8
//   (brand id 2) | 309 ByRe2 [3] | 312 IP u32 | 316 ByRe3 [12]
//
// 21772 MsgRouteLoginByOtherReplyV3, from the user server:
//   0 UserName [128] u16 | 256 UserFrom u16 | 258 Result u8 | 259 UserID u32 | 263 HallID u32
//   (Result 5: the account ID shown) | 267 GUID [16] | 283 Weight i64 | 291 tail, each field
//   only while bytes remain: Nickname u16 units up to a zero unit (only when more than 2
//   bytes remain) | AvatarID i32 (only when 4 remain) | Sex u8 | Avatar bytes up to a zero |
//   AvatarHD bytes up to a zero | HasPassword u8 (1: true). A text without its terminator
//   ends the tail. Under 259 bytes, or Result 0 under 291: "bad message".
//
// [thread-safe] Every function may run in many requests at once; each login owns its Params
// and Result.
#pragma once

#include <array>
#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <tuple>
#include <vector>

#include "api/other/other.h"
#include "api/other/profile.h"
#include "api/roundtrip/roundtrip.h"
#include "internal/pkg/kestrix/kestrix.h"
#include "internal/pkg/thirdparty/params.h"
#include "internal/pkg/thirdparty/result.h"
#include "libs/pactline/uuid.h"

namespace brisend::env {
class AccMerge;
}
namespace brisend::circuitbreaker {
class Breakers;
}

namespace brisend::other {

inline constexpr std::size_t kRouteLoginByOtherSize = 328;
inline constexpr std::size_t kLoginByOtherReplyMinSize = 259;
inline constexpr std::size_t kLoginByOtherReplyFixedSize = 291;
inline constexpr std::size_t kLoginByOtherReplyLockedSize = 267;
inline constexpr std::size_t kUserNameUnits = 128;

// Result codes of tpLogin besides the user server's own.
inline constexpr std::uint8_t kLoginCodeNoHall = 6;
inline constexpr std::uint8_t kLoginCodeFailed = 8;
inline constexpr std::uint8_t kLoginCodeUnknownAccount = 1;

inline constexpr std::string_view kReplyNoHall = "return {status=6,msg=\"没有可用的游戏大厅\"}";
inline constexpr std::string_view kErrUserServiceTimeout = "user service timeout";
inline constexpr std::string_view kErrCanceledByPeer = "canceled by peer";
inline constexpr std::string_view kErrShortReply = "bad message";

struct MsgRouteLoginByOtherV3 {
  std::uint32_t UserID = 0;
  std::uint8_t ByFlag = 0;
  std::array<std::uint8_t, 3> ByRe{};
  std::array<std::uint16_t, kUserNameUnits> UserName{};
  std::array<std::uint8_t, 24> SIP{};
  std::uint64_t Version = 0;
  std::uint32_t AppID = 0;
  std::uint32_t ChannelID = 0;
  std::uint16_t UserFrom = 0;
  std::uint16_t ClientType = 0;
  std::uint8_t IsZoltePlatform = 0;
  std::array<std::uint8_t, 3> ByRe2{};
  std::uint32_t IP = 0;
  std::array<std::uint8_t, 12> ByRe3{};
  auto Fields() const {
    return std::tie(UserID, ByFlag, ByRe, UserName, SIP, Version, AppID, ChannelID, UserFrom,
                    ClientType, IsZoltePlatform, ByRe2, IP, ByRe3);
  }
};

struct MsgRouteLoginByOtherReplyV3 {
  std::string UserName;  // decoded up to its first zero unit
  std::uint16_t UserFrom = 0;
  std::uint8_t Result = 0;
  std::uint32_t UserID = 0;
  std::uint32_t HallID = 0;  // Result 5: the account ID shown to the client
  pactline::UUID GUID;
  std::int64_t Weight = 0;
  std::string Nickname;
  std::int32_t AvatarID = 0;
  std::uint8_t Sex = 0;
  std::string Avatar;
  std::string AvatarHD;
  bool HasPassword = false;
};

// The request of one channel login: the "userid" parameter's low 32 bits (0 when it is not a
// number), the result's UserName (first 128 UTF-16 units) and UserFrom, the session's
// fields and the brand's client bits and platform flag.
MsgRouteLoginByOtherV3 NewMsgRouteLoginByOther(const thirdparty::Params& params,
                                               const thirdparty::Result& result);

struct LoginReplyDecoded {
  std::optional<MsgRouteLoginByOtherReplyV3> reply;  // none: the body did not decode
  std::string text;                                  // the client's reply text on failure
  ::utils::Error err;  // "bad message", or the user server's result number in decimal
};
// Result 0: the reply, no text, no error. Result 1..7 and others: the reply, the text of the
// result (status 7 for any result past 7 and for 1) and the number as error. Pure.
LoginReplyDecoded DecodeMsgRouteLoginByOtherReply(std::span<const std::uint8_t> body);

// The request built by the verification step: the login sent to the user server, as often as
// the pipeline logs in.
struct LoginFunc {
  MsgRouteLoginByOtherV3 request;
};

struct VerifyStep {
  LoginFunc login;
  thirdparty::Result result;
  std::string text;  // the reply text on failure
  ::utils::Error err;
};
// The verification of channel key userfrom behind its breaker (a WeChat re-login, open ID
// and no code, skips the breaker of "wechat").
boost::asio::awaitable<VerifyStep> tpVerify(const std::string& userfrom,
                                            thirdparty::Params& params);

struct LoginStep {
  std::uint8_t code = kLoginCodeFailed;  // the user server's Result, 6 no hall, 8 other
  std::string text;
  ::utils::Error err;
};
// One login at the user server and, when it succeeded, everything up to the success reply.
boost::asio::awaitable<LoginStep> tpLogin(const std::string& userfrom, thirdparty::Params& params,
                                          thirdparty::Result& result, const LoginFunc& login,
                                          bool isNewUser);

// The whole channel login of channel key userfrom.
boost::asio::awaitable<ReplyText> doThirdpartyLogin(std::string userfrom, thirdparty::Params& params);

// The success reply text of a channel login; detail adds nickname, sex, avatar, avatarHD.
struct SuccessReply {
  pactline::UUID code;
  std::uint32_t id = 0;
  std::uint32_t hallID = 0;
  std::uint16_t port = 0;
  std::int64_t weight = 0;
  std::string url;
  std::string serverIPArr;
  std::uint32_t ip = 0;
  std::string openID;
  std::string userName;
  bool hasPassword = false;
  std::string custom;
  std::string unionID;
  std::optional<Profile> detail;
  std::string loginData;
};
std::string SuccessReplyText(const SuccessReply& r);

// One exchange of the channel-login path with a core server: the request is routed as every
// core request is, but takes no default-limiter slot and no "corecb" entry (the front holds
// the "core" limiter for the whole request). The error texts:
//   no user server known          "user server is offline"
//   the send failed, no parent    "send to parent: <cause>"
//   Done closed while waiting     "canceled by peer"
//   no reply within wait          "timeout"
//   the decoder refused           the decoder's error
struct ChannelExchangeParams {
  roundtrip::Target target = roundtrip::Target::User;
  std::uint16_t requestID = 0;
  std::uint16_t replyID = 0;
  std::chrono::nanoseconds wait{};
  // Reads the reply; an error fails the exchange with it.
  std::function<::utils::Error(const pactline::Message& reply)> decode;
};
boost::asio::awaitable<::utils::Error> ChannelExchange(const server::NodeContext& node,
                                                       const ChannelExchangeParams& p,
                                                       std::vector<std::uint8_t> body);

// What the pipeline reaches besides its own steps. Defaults: the process's center link,
// breakers, "userweight", application records, account-merge writer, tpRegister and Update.
// Tests give their own; set before any login runs.
struct PipelineSettings {
  const roundtrip::Upstream* upstream = nullptr;
  std::chrono::nanoseconds loginWait = std::chrono::seconds(5);
  std::chrono::nanoseconds upgradeWait = std::chrono::seconds(10);
  circuitbreaker::Breakers* breakers = nullptr;
  std::function<boost::asio::awaitable<std::int64_t>(std::string deviceCode)> weight;
  kestrix::AppInfoLookup appInfo;
  env::AccMerge* accMerge = nullptr;
  std::function<boost::asio::awaitable<ReplyText>(thirdparty::Params&, thirdparty::Result&)>
      registerAccount;
  std::function<boost::asio::awaitable<Profile>(thirdparty::Params&, thirdparty::Result&,
                                                std::uint32_t, std::string, std::int64_t,
                                                std::int32_t, std::string, std::string)>
      update;
};
void SetPipelineSettings(PipelineSettings s);
std::shared_ptr<const PipelineSettings> GetPipelineSettings();

}  // namespace brisend::other
