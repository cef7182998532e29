// The channel login pipeline: verification, optional account upgrade, login at the user
// server, registration of an unknown account and the second login, profile sync, hall
// choice, login data, records and the success reply text.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <string>

#include "api/other/other.h"
#include "internal/pkg/thirdparty/params.h"

namespace brisend::other {

// The whole channel login of channel key userfrom.
boost::asio::awaitable<ReplyText> doThirdpartyLogin(std::string userfrom, thirdparty::Params& params);

}  // namespace brisend::other
