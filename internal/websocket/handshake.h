// The server's opening handshake (RFC 6455 section 4.2), as a pure function: the request's
// fields in, the bytes to answer with out. No Origin check; at most one subprotocol.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace brisend::websocket {

// Error texts of refused handshakes.
inline constexpr std::string_view kErrBadMethod = "bad method";
inline constexpr std::string_view kErrNotWebsocket = "not websocket protocol";
inline constexpr std::string_view kErrChallenge = "mismatch challenge/response";
inline constexpr std::string_view kErrBadVersion = "missing or bad WebSocket Version";
inline constexpr std::string_view kErrBadProtocol = "missing or bad WebSocket-Protocol";

// The fields of the upgrade request the handshake reads (header lookups ignore case).
struct HandshakeRequest {
  std::string_view method;
  std::string_view target;  // request path with query
  std::string_view host;
  std::string_view upgrade;
  std::string_view connection;
  std::string_view key;       // Sec-WebSocket-Key
  std::string_view version;   // Sec-WebSocket-Version
  std::string_view protocol;  // Sec-WebSocket-Protocol
  bool tls = false;
};

struct HandshakeResult {
  int status = 0;                      // 101 on success
  std::string error;                   // the refusal's text (may be empty)
  std::string response;                // the whole reply to write
  std::string location;                // "ws://host/path?query"
  std::vector<std::string> protocols;  // what the client asked for
};

// Checks the request and builds the reply: 101 with the accept value, or a refusal
// ("HTTP/1.1 400 Bad Request\r\n" ... "\r\n" and the error text, no other header).
HandshakeResult Handshake(const HandshakeRequest& req);

// base64(SHA-1(key + "258EAFA5-E914-47DA-95CA-C5AB0DC85B11")), 28 characters.
std::string AcceptValue(std::string_view key);

}  // namespace brisend::websocket
