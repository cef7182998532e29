// Profile sync after a channel login: nickname, sex and avatar checked against what the user
// server holds, the avatar re-hosted in the object store, the user server told of changes.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <string>

#include "internal/pkg/thirdparty/params.h"
#include "internal/pkg/thirdparty/result.h"

namespace brisend::other {

struct Profile {
  std::string NickName;
  std::int64_t Sex = 0;
  std::string AvatarURL;
  std::string AvatarURLHD;
};

// Inputs after userID are what the user server's login reply holds; the answer holds the new
// values where they changed (the avatar only when the update was sent), the inputs otherwise.
boost::asio::awaitable<Profile> Update(thirdparty::Params& params, thirdparty::Result& result,
                                       std::uint32_t userID, std::string nickname, std::int64_t sex,
                                       std::int32_t avatarID, std::string avatarURL,
                                       std::string avatarURLHD);

}  // namespace brisend::other
