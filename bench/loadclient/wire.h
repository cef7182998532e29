// What the load client puts on the wire and how it cuts replies apart: the message-protocol
// requests (handshake 19, guest login 9, heartbeat 65535), client WebSocket frames and the
// Redis PING. Pure byte work; no sockets.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace bench {

using Bytes = std::vector<std::uint8_t>;

// Handshake 19: version, application, channel, client type and a 42-byte device code.
Bytes HandshakeRequest(const std::string& deviceCode);
// Guest login 9 for a 16-byte device GUID made from n (8 key bytes, then the cipher text).
Bytes GuestLoginRequest(std::uint64_t n);
// Channel login 22: the 8-byte key, one unread byte, the URI and its zero byte, the query.
Bytes ChannelLoginRequest(std::uint64_t key, const std::string& uri, const std::string& query);
// Whether a message-23 body answers a successful channel login: its reply text after the
// key and the number 200 begins with "return {status=0,".
bool ChannelLoginSucceeded(const Bytes& body);
// Heartbeat 65535 with a 4-byte time stamp.
Bytes HeartbeatRequest();
// Redis PING as a multi-bulk command.
Bytes RedisPing();

// The WebSocket upgrade request for path on host:port.
std::string UpgradeRequest(const std::string& host, unsigned port, const std::string& path);
// One masked binary frame carrying payload (clients must mask).
Bytes ClientFrame(const Bytes& payload);

// A server WebSocket frame at the front of p[0..n): header length and payload length, or
// need-more (false). Close frames and masked server frames are errors (closed = true).
struct FrameHead {
  std::size_t header = 0;
  std::uint64_t length = 0;
  std::uint8_t opcode = 0;
};
enum class Cut { NeedMore, Ok, Bad };
Cut CutFrame(const std::uint8_t* p, std::size_t n, FrameHead& out);

// A message-protocol packet at the front of p[0..n): its length and message ID.
struct PacketHead {
  std::size_t length = 0;
  std::uint16_t id = 0;
  std::size_t offset = 8;  // where the body starts
};
Cut CutPacket(const std::uint8_t* p, std::size_t n, PacketHead& out);

}  // namespace bench
