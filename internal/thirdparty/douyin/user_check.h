// The Douyin user check of "douyin": the HMAC-SHA1-signed form and the account it yields.
//
//   sign = base64(HMAC-SHA1(access_token=..&app_id=..&ts=.., secret))   (getSign)
//   answer: {"code": 0, "message", "data": {"sdk_open_id", "nickname", "avatar_url"}}
//
// Pure; any thread.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <string_view>

#include "internal/pkg/chansign/chansign.h"
#include "internal/pkg/thirdparty/result.h"

namespace brisend::tp::douyin {

struct EntityApp {
  int32_t ID = 0;      // id, Douyin's application ID
  std::string Secret;  // secret, the signing key
};

// The signature of a table of pairs: sorted, raw values, HMAC-SHA1 in base64.
std::string getSign(const chansign::SignParams& p, std::string_view secret);

// app_id, ts, access_token and sign.
chansign::SignParams VerifyParams(const EntityApp& app, std::string_view accessToken,
                                  int64_t unixSeconds);

struct VerifyUserResultData {
  std::string SdkOpenID;
  std::string NickName;
  std::string AvatarURL;
  int64_t AgeType = 0;
};
struct VerifyUserResult {
  int64_t Code = 0;
  std::string Message;
  VerifyUserResultData Data;
  std::string LogID;
};

// The account of a verified answer: md5 of sdk_open_id, the nickname (else the account)
// cut to 8 bytes without splitting a character.
thirdparty::Result SuccessResult(const VerifyUserResult& a);

}  // namespace brisend::tp::douyin
