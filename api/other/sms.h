// SMS verification codes: issuing a code to a phone number and checking a submitted one.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <string>

#include "api/other/other.h"

namespace brisend::other {

// Issues a code to phone; the text is the reply in every case, the error names a refusal.
boost::asio::awaitable<ReplyText> Captcha(std::string phone);

}  // namespace brisend::other
