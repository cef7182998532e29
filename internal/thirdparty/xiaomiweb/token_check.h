// The Xiaomi web token check of "miweb": the MD5-signed form and the answer with the
// player's profile.
//
//   sign = md5(MapToRawStr(appId, gameId, timestamp, token) "&" secret_key)
//   timestamp = Unix seconds * 1000 (always ends in 000)
//   answer: {"code": 200, "msg": "...", "data": {"uid": 1, "nickname", "avatar", "sex"}}
//
// Pure; any thread.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "internal/pkg/thirdparty/result.h"
#include "libs/utils/error.h"

namespace brisend::tp::xiaomiweb {

struct EntityXiaomiwebApp {
  std::string GameID;     // game_id, sent as "gameId"
  std::string SecretKey;  // secret_key, the signing secret
  std::string AppID;      // app_id, sent as "appId"
};

using StrMap = std::map<std::string, std::string>;

// token, timestamp, appId, gameId and sign.
StrMap LoginParams(const EntityXiaomiwebApp& app, std::string_view token, int64_t unixSeconds);

struct MiWebLoginValidateResultData {
  std::optional<int64_t> UID;
  std::string NickName;
  std::string Avatar;
  int64_t Sex = 0;
};
struct MiWebLoginValidateResult {
  int64_t Code = 0;
  std::string Msg;
  MiWebLoginValidateResultData Data;
};

// "unmarshal error: ..." when the body is not an answer of that shape.
::utils::Result<MiWebLoginValidateResult> ParseAnswer(std::string_view body);

// The account of a code-200 answer; an error when it names no player (no data.uid).
::utils::Result<thirdparty::Result> SuccessResult(const MiWebLoginValidateResult& a,
                                                  uint16_t userFrom);

}  // namespace brisend::tp::xiaomiweb
