// The one call the login server makes: "quorbname.GetName", asking the name service for
// this server's name. The 5-second limit bounds the wait for the reply only; a first
// connection to the chosen instance is dialled before it, without a limit of its own.
#pragma once

#include <chrono>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "libs/namepb/data.h"
#include "libs/orvex/client.h"

namespace namepb {

inline constexpr auto kGetNameTimeout = std::chrono::seconds(5);

// The reply's Name (possibly empty: the caller decides), or the call's error.
boost::asio::awaitable<utils::Result<std::string>> GetName(
    orvex::Client& c, std::string app,
    std::chrono::steady_clock::duration timeout = kGetNameTimeout);

}  // namespace namepb
