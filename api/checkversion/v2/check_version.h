// Handshake message 19: fills the connection's session record from the body and answers
// message 1 with the result and the connection GUID. A refused handshake leaves the
// connection open (and any earlier record attached).
//
//   0 Version uint64 | 8 AppID uint32 | 12 ChannelID uint32 | 16 ClientType uint16 |
//   18 DeviceCode [42] | 60 login domain: bytes up to a zero byte (optional)
// Shortest body 60 bytes; bytes after 60 must hold a zero byte.
//   reply 1 (17 bytes): 0 Result uint8 (0 accepted, 2 refused) | 1 GUID [16]
#pragma once

#include <boost/asio/awaitable.hpp>
#include <cstdint>

#include "api/checkversion/v2/msg.h"
#include "libs/pactline/message.h"
#include "libs/pactline/socket.h"

namespace brisend::checkversion::v2 {

// Message handler of 19 (client side).
boost::asio::awaitable<void> CheckVersion2(pactline::SocketPtr s, pactline::Message m);

// Enters CheckVersion2 under 19 for client connections. Call once at start-up.
void Register();

}  // namespace brisend::checkversion::v2
