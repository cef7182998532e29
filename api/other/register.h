// Account registration by phone number (with an SMS code), by carrier check or by user name.
#pragma once

#include <boost/asio/awaitable.hpp>

#include "api/other/other.h"
#include "internal/pkg/thirdparty/params.h"

namespace brisend::other {

// The reply text in every case, and an error when no account was registered.
boost::asio::awaitable<ReplyText> Register(thirdparty::Params& params);

}  // namespace brisend::other
