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
#include <span>

#include "libs/pactline/message.h"
#include "libs/pactline/socket.h"

namespace brisend::checkversion::v2 {

inline constexpr std::size_t kMinBodySize = 60;
inline constexpr std::size_t kDeviceCodeOffset = 18;

struct CheckVersionHead {
  std::uint64_t Version = 0;
  std::uint32_t AppID = 0;
  std::uint32_t ChannelID = 0;
  std::uint16_t ClientType = 0;
  std::size_t DeviceCodeOffset = kDeviceCodeOffset;
};

// The first 18 bytes; the caller guarantees them. Pure.
CheckVersionHead DecodeMsgCheckVersion(std::span<const std::uint8_t> body);

// Message handler of 19 (client side).
boost::asio::awaitable<void> CheckVersion2(pactline::SocketPtr s, pactline::Message m);

// Enters CheckVersion2 under 19 for client connections. Call once at start-up.
void Register();

}  // namespace brisend::checkversion::v2
