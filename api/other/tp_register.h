// Registration of a channel account at the database server when the user server does not
// know it (`tpRegister`), the per-IP registration limits (`IsIPRestricted`, shared with the
// account registration), the WeChat user-risk lookup, and the registration exchange both
// registrations use (request 20503, reply 20504; layout in register_msg.h).
//
// [thread-safe] Any task; SetRegisterDeps only at start-up or in tests.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "api/other/other.h"
#include "api/other/register_msg.h"
#include "api/roundtrip/roundtrip.h"
#include "internal/env/env.h"
#include "internal/pkg/thirdparty/params.h"
#include "internal/pkg/thirdparty/result.h"
#include "internal/pkg/wxtoken/wxtoken.h"

namespace brisend::other {

// WeChat codes of an unusable access token.
inline constexpr std::int64_t ResponseCodeTokenInvalid1 = 40001;
inline constexpr std::int64_t ResponseCodeTokenInvalid2 = 40014;
inline constexpr std::int64_t ResponseCodeTokenExpired = 42001;
inline constexpr std::chrono::seconds kRiskDeadline{4};
inline constexpr std::chrono::seconds kRegisterWait{10};

// Collaborators; empty members use the process's own (tests replace them).
struct RegisterDeps {
  const roundtrip::Upstream* upstream = nullptr;
  std::function<env::UserRegistrationsIPBlocker*()> ipBlocker;
  std::function<wxtoken::TokenMaintainer*()> tokens;
  std::function<std::chrono::system_clock::time_point()> now;
  std::chrono::nanoseconds wait = kRegisterWait;
};
void SetRegisterDeps(RegisterDeps d);

struct IPRestriction {
  bool restricted = false;
  std::string userErrorCode;  // "EU_IP_RESTRICTION_HC" / "EU_IP_RESTRICTION_DAY"
  ::utils::Error serverErr;   // a store failure
};
// The block list, then the daily limit; passing the daily limit raises the address's count
// (in the same atomic step as the test).
boost::asio::awaitable<IPRestriction> IsIPRestricted(std::uint32_t ip);
// The reply text and error of a restriction (nothing when the address may register).
std::optional<ReplyText> IPRestrictionReply(const IPRestriction& r);

// The fixed record of a channel registration; writes the nickname rules' result back into
// result.NickName.
MsgRouteRegisterThirdparty NewMsgRouteRegisterThirdparty(const thirdparty::Params& params,
                                                         thirdparty::Result& result,
                                                         std::int64_t nowUnix);

// Gift records for the session's application and channel; nothing when the section is
// absent or the pair is disabled.
std::optional<std::vector<RegGive>> RegistrationGifts(const server::NodeContext& node);

// The risk rank WeChat gives the user; ErrTokenInvalid() for an unusable token.
boost::asio::awaitable<::utils::Result<std::int64_t>> getWechatRiskRank(
    std::uint32_t rid, std::string appId, std::string accessToken, std::string openid,
    std::string sourceIP, bool isApp);

// One registration exchange. watchDone: the connection's stop signal ends the wait.
struct RegisterOutcome {
  std::optional<MsgRouteRegisterReply> reply;
  enum class Fail { None, Send, Canceled, Timeout, BadMessage } fail = Fail::None;
  ::utils::Error err;  // "send to parent: ...", "canceled by peer", "timeout", "bad message"
};
boost::asio::awaitable<RegisterOutcome> SendRegister(const server::NodeContext& node,
                                                     std::vector<std::uint8_t> body,
                                                     bool watchDone);

// Registers the account that the verification found. An error means no account was made and
// the text is the client's reply; no error (empty text) means the account now exists. May
// change result.NickName.
boost::asio::awaitable<ReplyText> tpRegister(thirdparty::Params& params, thirdparty::Result& result);

}  // namespace brisend::other
