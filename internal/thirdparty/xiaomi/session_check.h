// The Xiaomi session check that "xiaomi", "gold" (by GET) and "mih5" (by form POST) share:
// the four signed parameters, the answer record and the accounts.
//
//   signature = HMAC-SHA1 hex of MapToRawStr(appId, session, uid) under the app secret
//   answer: {"errcode": 200, "errMsg": "..."}; 200 passes
//
// Pure; any thread.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "internal/pkg/thirdparty/thirdparty.h"
#include "libs/utils/error.h"

namespace brisend::tp {
class Section;
}

namespace brisend::tp::xiaomi {

// One application's settings (section key apps).
struct EntityApp {
  std::string ID;      // id, sent as "appId"
  std::string Key;     // key, read and not used
  std::string Secret;  // secret, the HMAC key
};

using StrMap = std::map<std::string, std::string>;

// Reads one apps entry (id, key, secret) of a section.
void ReadApp(tp::Section& s, EntityApp& app);

// appId, session, uid and their signature.
StrMap SessionParams(const EntityApp& app, std::string_view session, std::string_view uid);

// Xiaomi's answer (MiVerifyResult, MiH5LoginValidateResult).
struct MiVerifyResult {
  int64_t ErrCode = 0;
  std::string ErrMsg;
};
inline constexpr int64_t MiVerifyCodeOK = 200;
inline constexpr int64_t MiCodeReauthorize = 1520;

// "unmarshal error: ..." when the body is not an answer of that shape.
::utils::Result<MiVerifyResult> ParseAnswer(std::string_view body);

// The outcome of an answer that is not success: status 1520 (authorise again) when
// reauthorize1520 and the code is 1520, else status 120 with the code; the error names the
// code and Xiaomi's message under the channel's name.
thirdparty::VerifyOutcome CodeRefused(const MiVerifyResult& a, std::string_view name,
                                      bool reauthorize1520);

// The account of a checked login; the nickname parameter, else the user name.
thirdparty::Result SuccessResult(const thirdparty::Params& p, uint16_t userFrom);

// The fields of the after-login hash "user_%v".
using HashFields = std::vector<std::pair<std::string, std::string>>;
HashFields SessionHashFields(std::string_view session, std::string_view uid, bool h5);

}  // namespace brisend::tp::xiaomi
