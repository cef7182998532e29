// Registration of a channel account at the database server, when the user server does not
// know it, and the per-IP registration limits.
#pragma once

#include <boost/asio/awaitable.hpp>

#include "api/other/other.h"
#include "internal/pkg/thirdparty/params.h"
#include "internal/pkg/thirdparty/result.h"

namespace brisend::other {

// Registers the account that the verification found. An error means no account was made and
// the text is the client's reply; no error (empty text) means the account now exists. May
// change result.NickName.
boost::asio::awaitable<ReplyText> tpRegister(thirdparty::Params& params, thirdparty::Result& result);

}  // namespace brisend::other
