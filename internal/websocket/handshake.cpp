// The server's opening handshake.
#include "internal/websocket/handshake.h"

#include <openssl/evp.h>
#include <openssl/sha.h>

#include <boost/url/parse.hpp>
#include <cctype>

namespace brisend::websocket {
namespace {

std::string Lower(std::string_view s) {
  std::string out(s);
  for (auto& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

std::string_view Trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

HandshakeResult Refuse(int status, std::string_view error, bool version_header = false) {
  HandshakeResult r;
  r.status = status;
  r.error = std::string(error);
  std::string_view reason = status == 405   ? "Method Not Allowed"
                            : status == 500 ? "Internal Server Error"
                                            : "Bad Request";
  r.response = "HTTP/1.1 " + std::to_string(status) + " " + std::string(reason) + "\r\n";
  if (version_header) r.response += "Sec-WebSocket-Version: 13\r\n";
  r.response += "\r\n";
  r.response += error;
  return r;
}

}  // namespace

std::string AcceptValue(std::string_view key) {
  static constexpr std::string_view kGuid = "258EAFA5-E914-47DA-95CA-C5AB0DC85B11";
  std::string in;
  in.reserve(key.size() + kGuid.size());
  in.append(key).append(kGuid);
  unsigned char digest[SHA_DIGEST_LENGTH];
  SHA1(reinterpret_cast<const unsigned char*>(in.data()), in.size(), digest);
  unsigned char out[32] = {};
  int n = EVP_EncodeBlock(out, digest, SHA_DIGEST_LENGTH);
  return std::string(reinterpret_cast<const char*>(out), static_cast<std::size_t>(n));
}

HandshakeResult Handshake(const HandshakeRequest& req) {
  if (req.method != "GET") return Refuse(405, kErrBadMethod);
  if (Lower(req.upgrade) != "websocket" ||
      Lower(req.connection).find("upgrade") == std::string::npos)
    return Refuse(400, kErrNotWebsocket);
  if (req.key.empty()) return Refuse(400, kErrChallenge);
  if (req.version != "13") return Refuse(400, kErrBadVersion, true);

  std::string location = std::string(req.tls ? "wss://" : "ws://");
  location.append(req.host).append(req.target);
  if (auto u = boost::urls::parse_uri(location); !u)
    return Refuse(400, "parse \"" + location + "\": " + u.error().message());

  std::vector<std::string> protocols;
  if (auto p = Trim(req.protocol); !p.empty()) {
    while (true) {
      auto comma = p.find(',');
      protocols.emplace_back(Trim(p.substr(0, comma)));
      if (comma == std::string_view::npos) break;
      p.remove_prefix(comma + 1);
    }
  }
  if (protocols.size() > 1) return Refuse(400, "");

  HandshakeResult r;
  r.status = 101;
  r.location = std::move(location);
  r.response =
      "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
      "Sec-WebSocket-Accept: " +
      AcceptValue(req.key) + "\r\n";
  if (protocols.size() == 1) r.response += "Sec-WebSocket-Protocol: " + protocols[0] + "\r\n";
  r.response += "\r\n";
  r.protocols = std::move(protocols);
  return r;
}

}  // namespace brisend::websocket
