// Handshake message 0: fills the connection's session record (application 1002, channel 200)
// and answers message 1 with the result and the connection GUID.
//
//   body: 0 Version uint64 | 8 ClientType uint16 | 10 DeviceCode [42] (only when all 42
//         bytes are there) | anything after 52 is ignored; under 10 bytes: refused
//   reply 1 (17 bytes): 0 Result uint8 (0 accepted, 2 refused) | 1 GUID [16]
// A refused handshake gets an all-zero GUID and the connection is closed after the reply.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <vector>

#include "api/checkversion/v1/msg.h"
#include "libs/pactline/message.h"
#include "libs/pactline/socket.h"

namespace brisend::checkversion::v1 {

inline constexpr std::uint32_t kAppID = 1002;
inline constexpr std::uint32_t kChannelID = 200;

// Message handler of 0 (client side).
boost::asio::awaitable<void> CheckVersion1(pactline::SocketPtr s, pactline::Message m);

// Enters CheckVersion1 under 0 for client connections. Call once at start-up.
void Register();

}  // namespace brisend::checkversion::v1
