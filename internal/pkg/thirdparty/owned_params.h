// Request parameters that belong to the verifiers: a verifier sets them for later steps of
// the channel login (registration guard, risk check, account upgrade). A client must not be
// able to send them itself, so the channel-login front drops whatever the client sent under
// these names before any verifier runs.
//
// Names a verifier sets only where the client sent nothing ("region") or that clients send
// themselves for every channel ("udid", "wechat_login_from" and "wechat_login_type" on a
// re-login by open ID, where the verifier sets nothing) are not listed: later steps rely on
// the client's values there.
#pragma once

#include <array>
#include <string_view>

#include "internal/pkg/thirdparty/params.h"

namespace brisend::thirdparty {

// Set by the WeChat verifier.
inline constexpr std::string_view kParamWechatCodeVerified = "wechat_code_verified";
inline constexpr std::string_view kParamWechatAccessToken = "wechat_access_token";
inline constexpr std::string_view kParamOriginalUsername = "original_username";
inline constexpr std::string_view kParamOriginalUserfrom = "original_userfrom";
inline constexpr std::string_view kParamOriginOpenID = "origin_openid";

inline constexpr std::array<std::string_view, 5> kVerifierOwnedParams = {
    kParamWechatCodeVerified, kParamWechatAccessToken, kParamOriginalUsername,
    kParamOriginalUserfrom, kParamOriginOpenID,
};

// Removes every verifier-owned name from the client's parameters.
inline void DropVerifierOwned(Params& p) {
  for (std::string_view name : kVerifierOwnedParams) p.Del(name);
}

}  // namespace brisend::thirdparty
