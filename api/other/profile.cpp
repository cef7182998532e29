#include "api/other/profile.h"

namespace brisend::other {

// Placeholder until profile sync is written: nothing changes.
boost::asio::awaitable<Profile> Update(thirdparty::Params& params, thirdparty::Result& result,
                                       std::uint32_t userID, std::string nickname, std::int64_t sex,
                                       std::int32_t avatarID, std::string avatarURL,
                                       std::string avatarURLHD) {
  (void)params;
  (void)result;
  (void)userID;
  (void)avatarID;
  co_return Profile{std::move(nickname), sex, std::move(avatarURL), std::move(avatarURLHD)};
}

}  // namespace brisend::other
