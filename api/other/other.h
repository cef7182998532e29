// Package other: the channel-login path — the front (message 22 and "/loginbyother"), the
// channel login pipeline, account registration, SMS codes, profile sync and account upgrade.
// Every operation answers a Lua-table reply text for the client and an error for the log.
#pragma once

#include <string>
#include <utility>

#include "libs/utils/error.h"

namespace brisend::other {

// A reply text for the client and the error (if any) that goes only to the log.
using ReplyText = std::pair<std::string, utils::Error>;

// Reply texts shared by several steps of the path.
inline constexpr std::string_view kReplyStatus7 = "return {status=7,msg=\"系统错误，请稍后重试7\"}";
inline constexpr std::string_view kReplyStatus120 = "return {status=120,msg=\"系统错误，请稍后重试120\"}";
inline constexpr std::string_view kReplyBusy = "return {status=11,msg=\"当前服务器繁忙，请稍后再试\"}";

// Returned by the WeChat risk check when the access token is refused.
const utils::Error& ErrTokenInvalid();

}  // namespace brisend::other
