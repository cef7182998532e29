// Numbers the server, its clients and the platform's core servers agree on (wire values),
// the text of a login result code, the platform of a client type, and the error forms of the
// Lua-table reply text of the channel-login path.
#pragma once

#include <chrono>
#include <cstdint>
#include "libs/utils/source_location.h"
#include <string>
#include <string_view>

#include "libs/utils/error.h"

namespace brisend::consts {

// Client messages (client side of a connection).
inline constexpr uint16_t MsgIDLoginCheckVersion1 = 0x0000;
inline constexpr uint16_t MsgIDLoginCheckVersionReply = 0x0001;
inline constexpr uint16_t MsgIDLoginByNameReplay = 0x0003;
inline constexpr uint16_t MsgIDLoginByNameFaild = 0x0004;
inline constexpr uint16_t MsgIDLoginByUnName = 0x0009;
inline constexpr uint16_t MsgIDLoginAllocRole = 0x000E;
inline constexpr uint16_t MsgIDLoginAllocRoleReply = 0x000F;
inline constexpr uint16_t MsgIDLoginByUserName = 0x0011;
inline constexpr uint16_t MsgIDLoginCheckVersion2 = 0x0013;
inline constexpr uint16_t MsgIDLoginWebPost = 0x0016;
inline constexpr uint16_t MsgIDLoginWebReply = 0x0017;

// User-server messages (parent link, with a route header).
inline constexpr uint16_t MsgIDLoginUserByUnName = 0x54ED;
inline constexpr uint16_t MsgIDLoginUserLoginPlayerReply = 0x54EE;
inline constexpr uint16_t MsgIDLoginUserByUserName = 0x54F5;
inline constexpr uint16_t MsgIDLoginUserByOther = 0x54FA;
inline constexpr uint16_t MsgIDLoginUserByOtherReply = 0x54FB;
inline constexpr uint16_t MsgIDLoginUserUpdateAvatar = 0x54FC;
inline constexpr uint16_t MsgIDLoginUserByOtherV3 = 0x550A;
inline constexpr uint16_t MsgIDLoginUserByUserNameV3 = 0x550B;
inline constexpr uint16_t MsgIDLoginUserByOtherReplyV3 = 0x550C;
inline constexpr uint16_t MsgIDLoginUserByUnNameV3 = 0x550D;

// Routed messages of the database server and of server commands.
inline constexpr uint16_t MsgIDRouteServerCommand = 0x5002;
inline constexpr uint16_t MsgIDRouteAllocRole = 0x5008;
inline constexpr uint16_t MsgIDRouteAllocRoleReply = 0x5009;
inline constexpr uint16_t MsgIDRouteServerCommandReply = 0x500E;
inline constexpr uint16_t MsgIDRouteRegister = 0x5017;
inline constexpr uint16_t MsgIDRouteRegisterReply = 0x5018;
inline constexpr uint16_t MsgIDRouteChangeAccount = 0x501B;
inline constexpr uint16_t MsgIDRouteChangeAccountReply = 0x501C;

// Center-link messages.
inline constexpr uint16_t MsgIDRegisterServer = 0x7000;
inline constexpr uint16_t MsgIDRegisterServerReply = 0x7001;
inline constexpr uint16_t MsgIDCommonServerJoinPlatform = 0x7006;
inline constexpr uint16_t MsgIDCommonServerLeavePlatform = 0x7007;
inline constexpr uint16_t MsgIDCommonServerHandshakeNotify = 0x7009;

// Login result codes (result byte of the client's login replies); M gives their texts.
inline constexpr uint8_t RcOk = 0;
inline constexpr uint8_t RcErrorName = 1;
inline constexpr uint8_t RcErrorPassword = 2;
inline constexpr uint8_t RcErrorAlreadyLogin = 3;
inline constexpr uint8_t RcErrorMac = 4;
inline constexpr uint8_t RcErrorLocked = 5;
inline constexpr uint8_t RcErrorBusy = 6;
inline constexpr uint8_t RcErrorLimit = 7;
inline constexpr uint8_t RcErrorNeedMask = 8;
inline constexpr uint8_t RcErrorOutTime = 9;
inline constexpr uint8_t RcErrorMask = 10;
inline constexpr uint8_t RcErrorConcurrentLimited = 11;
inline constexpr uint8_t RcUnknown = 255;

// Version-check results.
inline constexpr uint8_t RcNewVersion = 1;
inline constexpr uint8_t RcVersionNotSupport = 2;

// Login reply codes.
inline constexpr uint8_t RcReplyOk = 0;
inline constexpr uint8_t RcReplyErrorName = 1;
inline constexpr uint8_t RcReplyErrorPassword = 2;
inline constexpr uint8_t RcReplyErrorAlreadyLogin = 3;
inline constexpr uint8_t RcReplyErrorMac = 4;
inline constexpr uint8_t RcReplyErrorLocked = 5;
inline constexpr uint8_t RcReplyErrorBusy = 6;
inline constexpr uint8_t RcReplyErrorUpgrade = 7;
inline constexpr uint8_t RcReplyErrorUnknown = 8;

// Registration reply codes (signed: one code is negative).
inline constexpr int32_t RcRegReplyOK = 0;
inline constexpr int32_t RcRegReplyErrorUsername = 1;
inline constexpr int32_t RcRegReplyErrorNickname = 2;
inline constexpr int32_t RcRegReplyErrorSpread = 3;
inline constexpr int32_t RcRegReplyErrorTwoManyAccounts = -2;
inline constexpr int32_t RcRegReplyErrorUnknown = 255;

// Account-change reply codes.
inline constexpr uint8_t RcChangeAccountOk = 0;
inline constexpr uint8_t RcChangeAccountNotExist = 1;
inline constexpr uint8_t RcChangeAccountExist = 2;
inline constexpr uint8_t RcChangeAccountLocked = 3;
inline constexpr uint8_t RcChangeAccountUnknown = 255;

// Server registration results (code of the center's registration reply).
using RegisterServer = uint8_t;
inline constexpr RegisterServer RegisterServerOK = 0;
inline constexpr RegisterServer RegisterServerErrorServerName = 1;
inline constexpr RegisterServer RegisterServerErrorDisable = 2;
inline constexpr RegisterServer RegisterServerErrorMac = 3;
inline constexpr RegisterServer RegisterServerErrorType = 4;
inline constexpr RegisterServer RegisterServerErrorPassword = 5;
inline constexpr RegisterServer RegisterServerErrorIP = 6;
inline constexpr RegisterServer RegisterServerErrorExist = 7;
inline constexpr RegisterServer RegisterServerErrorRefuse = 8;
inline constexpr RegisterServer RegisterServerErrorUnlogin = 9;
inline constexpr RegisterServer RegisterServerErrorVersion = 10;
inline constexpr RegisterServer RegisterServerErrorUnkown = 11;

// Server types (route headers, server notices).
inline constexpr uint16_t ServerTypeUnkown = 0;
inline constexpr uint16_t ServerTypeDatabase = 1;
inline constexpr uint16_t ServerTypeCenter = 2;
inline constexpr uint16_t ServerTypeUser = 3;
inline constexpr uint16_t ServerTypeLogin = 4;
inline constexpr uint16_t ServerTypeHall = 5;
inline constexpr uint16_t ServerTypeGame = 6;

// Server command kinds (routed commands, operator console).
inline constexpr int32_t SvrCmdTypeAddIP = 1;
inline constexpr int32_t SvrCmdTypeRemoveIP = 2;
inline constexpr int32_t SvrCmdTypeSaveBL = 3;
inline constexpr int32_t SvrCmdTypeSetSafeMode = 4;
inline constexpr int32_t SvrCmdTypeSetReconnectIP = 5;
inline constexpr int32_t SvrCmdTypeLockHall = 6;
inline constexpr int32_t SvrCmdTypeUnlockHall = 7;

// Client-type flags (16-bit bit set of the handshake).
inline constexpr uint16_t ClientTypeUnknown = 0;
inline constexpr uint16_t ClientTypePC = 1;
inline constexpr uint16_t ClientTypeWeb = 2;
inline constexpr uint16_t ClientTypeAndroid = 4;
inline constexpr uint16_t ClientTypeAndroidPad = 8;
inline constexpr uint16_t ClientTypeAndroidTV = 16;
inline constexpr uint16_t ClientTypeIphone = 32;
inline constexpr uint16_t ClientTypeIpad = 64;
inline constexpr uint16_t ClientTypeITV = 128;
inline constexpr uint16_t ClientTypeSupportHollin = 16384;
inline constexpr uint16_t ClientTypeSupportzolte = 32768;
inline constexpr uint16_t ClientTypePlatformMask = 49152;
inline constexpr uint16_t ClientTypeDeviceMask = 4095;
inline constexpr uint16_t ClientTypeAll = 65535;

// Platforms (results of GetPlatfrom).
inline constexpr uint8_t PlatformUnknown = 0;
inline constexpr uint8_t PlatformAndroid = 1;
inline constexpr uint8_t PlatformApple = 2;

// User-event bits, summed into the event field of the user-event record.
inline constexpr int32_t KafkaEventRegisterGuest = 1;
inline constexpr int32_t KafkaEventRegisterAccount = 2;
inline constexpr int32_t KafkaEventRegisterThirdparty = 4;
inline constexpr int32_t KafkaEventInvite = 8;
inline constexpr int32_t KafkaEventLoginThirdparty = 16;
inline constexpr int32_t KafkaEventDefence = 32;

// Brand IDs (the `id` of the brand configuration section).
inline constexpr int32_t BrandQV = 1;
inline constexpr int32_t BrandZK = 2;
inline constexpr int32_t BrandKQ = 3;

// User-from codes (where an account comes from).
inline constexpr uint16_t UserFromUnknow = 0;
inline constexpr uint16_t UserFromUnlogin = 1;
inline constexpr uint16_t UserFromPlatform = 2;
inline constexpr uint16_t UserFromTencent = 3;
inline constexpr uint16_t UserFromWeibo = 4;
inline constexpr uint16_t UserFromTessel = 7;

// Where a WeChat or QQ login comes from.
inline constexpr int32_t WxLoginFromApp = 1;
inline constexpr int32_t WxLoginFromMinGame = 2;
inline constexpr int32_t WxLoginFromPublic = 3;
inline constexpr int32_t QQLoginFromMinGame = 4;

// Mini-game WeChat login types.
inline constexpr int32_t WxMinGameLoginTypeBase = 1;
inline constexpr int32_t WxMinGameLoginTypeNormal = 2;

// Profile-update bits.
inline constexpr uint8_t UpdateNickname = 1;
inline constexpr uint8_t UpdateAvatar = 2;
inline constexpr uint8_t UpdateAvatarHD = 4;

// Deployment types (configuration value deploy_type).
inline constexpr int32_t DeployTypeApp = 0;
inline constexpr int32_t DeployTypeMiniGame = 1;

// Field lengths in message bodies (bytes).
inline constexpr size_t UserNameLen = 36;
inline constexpr size_t Md5PwdLen = 16;
inline constexpr size_t AvaterImgPathLen = 128;
inline constexpr size_t MaxUserNameLen = 36;
inline constexpr size_t MaxUserNameLen2 = 128;
inline constexpr size_t DeviceCodeLen = 42;
inline constexpr size_t MacLen = 6;
inline constexpr size_t IPAddressLen = 64;

// Deadline of outbound HTTP requests.
inline constexpr std::chrono::seconds HttpReqTimeout{4};

// Text of a login result code; "unknown" for codes not listed.
std::string_view M(uint8_t code);

// PlatformAndroid when any of the bits 4, 8, 16 is set; else PlatformApple when any of
// 32, 64, 128 is set; else PlatformUnknown.
uint8_t GetPlatfrom(uint16_t clientType);

// A text as a Lua string literal: backslash, double quote, \n, \r escaped; other bytes below
// 0x20 and 0x7F as \ddd; everything else (UTF-8 included) as it is.
std::string LuaQuote(std::string_view s);

// return {status=20000,code="...",msg="系统错误(C), 请稍后重试.",detail="<err text>"}; logs nothing.
std::string ClientErrorRet(std::string_view code, const utils::Error& err);
// Logs "ServerError" at error level (fields code, error) and returns the (S) form.
std::string ServerErrorRet(std::string_view code, const utils::Error& err,
                           utils::SourceLocation loc = utils::SourceLocation::current());
// return {status=10000,code="...",msg="..."}
std::string UserErrorRet(std::string_view code, std::string_view msg);

}  // namespace brisend::consts
