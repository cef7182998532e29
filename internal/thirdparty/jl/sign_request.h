// The jl checks: the client's own MD5 signature, and the MD5-signed form asking the
// game's user-information service.
//
//   client sign = md5("appkey=%v&game_id=%v&is_test=%v&uid=%v"), compared ignoring case
//   request sign = md5(Encode(appkey, game_id, randstr, thirdid, uid)); appkey is not sent
//
// Pure; any thread.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "internal/pkg/chansign/chansign.h"

namespace brisend::tp::jl {

// True when sign is the MD5 of the client's signing text (either letter case).
bool ClientSignOK(std::string_view appKey, std::string_view gameID, std::string_view isTest,
                  std::string_view uid, std::string_view sign);

// game_id, randstr, sign, thirdid, uid (the app key only signs).
chansign::SignParams UserInfoParams(std::string_view appKey, std::string_view thirdID,
                                    std::string_view uid, std::string_view gameID,
                                    int64_t unixNanos);

// Sex from "gender": 1 is female (0), anything else 1.
inline int64_t SexOf(int64_t gender) {
  return gender == 1 ? 0 : 1;
}

}  // namespace brisend::tp::jl
