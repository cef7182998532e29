// A small blocking client of the message protocol for tests and the demo: one connection
// over TCP or over WebSocket (upgrade at "/", binary frames, masked as clients must), and
// the messages a game client opens with: the handshake 19, a guest login 9 and heartbeats.
//
//   auto c = testkit::PactClient::DialTCP("127.0.0.1", port);
//   c->Send(testkit::HandshakeMsg({.appID = 1}));
//   auto reply = c->WaitFor(1);               // message 1: result and connection GUID
//
// Not thread-safe: one thread uses one client. Every wait is bounded by its limit.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "libs/pactline/message.h"
#include "libs/utils/error.h"

namespace testkit {

class PactClient {
 public:
  ~PactClient();
  PactClient(const PactClient&) = delete;
  PactClient& operator=(const PactClient&) = delete;

  static utils::Result<std::unique_ptr<PactClient>> DialTCP(
      const std::string& host, uint16_t port,
      std::chrono::milliseconds limit = std::chrono::seconds(5));
  // Upgrades "GET /" with the extra request headers given; fails unless the answer is 101.
  static utils::Result<std::unique_ptr<PactClient>> DialWS(
      const std::string& host, uint16_t port,
      const std::vector<std::pair<std::string, std::string>>& headers = {},
      std::chrono::milliseconds limit = std::chrono::seconds(5));

  bool IsWebSocket() const { return ws_; }
  // The upgrade answer's head (WebSocket only).
  const std::string& UpgradeResponse() const { return upgrade_; }

  utils::Error Send(const pactline::Message& m);
  utils::Error SendRaw(const std::vector<uint8_t>& bytes);  // as they are (TCP) or in one frame
  // The next message; an error on time-out ("timeout"), a framing error or the end of the
  // connection ("closed").
  utils::Result<pactline::Message> Receive(
      std::chrono::milliseconds limit = std::chrono::seconds(10));
  // Skips other messages until one with this ID arrives.
  utils::Result<pactline::Message> WaitFor(
      uint16_t id, std::chrono::milliseconds limit = std::chrono::seconds(10));
  // True when the peer closed the connection within the limit.
  bool WaitClosed(std::chrono::milliseconds limit = std::chrono::seconds(10));
  void Close();

 private:
  PactClient(int fd, bool ws) : fd_(fd), ws_(ws) {}
  // Reads more bytes into the protocol buffer; false on time-out, end or error (err_ set).
  bool Fill(std::chrono::steady_clock::time_point deadline);
  bool ReadSome(std::chrono::steady_clock::time_point deadline, std::vector<uint8_t>& into);

  int fd_ = -1;
  bool ws_ = false;
  std::string upgrade_;
  std::vector<uint8_t> raw_;     // WebSocket: bytes not yet taken apart into frames
  std::vector<uint8_t> stream_;  // message-protocol bytes not yet decoded
  pactline::DecodeState st_;
  bool closed_ = false;
  std::string err_;
};

struct HandshakeOptions {
  uint64_t version = 1;
  uint32_t appID = 1;
  uint32_t channelID = 1;
  uint16_t clientType = 16388;                  // Android with the 16384 flag
  std::string deviceCode = "demo-device-0001";  // up to 42 bytes
  std::string loginDomain;                      // optional
};
// Handshake 19.
pactline::Message HandshakeMsg(const HandshakeOptions& o = {});
// Guest login 9: 8 key bytes, then the enciphered device GUID, client type and sex.
pactline::Message GuestLoginMsg(const std::array<uint8_t, 16>& deviceGuid,
                                uint16_t clientType = 16388,
                                const std::array<uint8_t, 8>& key = {1, 2, 3, 4, 5, 6, 7, 8});
// User-name login 17: game short name 9, the platform flag 1, then password and name (each
// UTF-16LE with its zero unit, padded to 64 bytes) enciphered under the connection GUID.
pactline::Message UserNameLoginMsg(const std::array<uint8_t, 16>& connGuid,
                                   const std::u16string& password, const std::u16string& name);
// Channel login 22: the key, one byte not read, the URI and its zero byte, the query text.
pactline::Message ChannelLoginMsg(uint64_t key, const std::string& uri, const std::string& query);
// "k=v" pairs as a query text, each side escaped (letters, digits, "-_.~" kept, a space as
// "+", every other byte as %XX).
std::string QueryText(const std::vector<std::pair<std::string, std::string>>& params);
std::string QueryEscape(const std::string& s);
// The JSON body of "/loginbyother" (the session fields of the handshake options).
std::string ChannelLoginJSON(const std::string& uri, const std::string& value,
                             const HandshakeOptions& o = {}, const std::string& appType = "");
// One blocking HTTP POST on host:port ("Connection: close"): the answer's body, or an error
// (connection, time-out, no head).
utils::Result<std::string> HTTPPost(const std::string& host, uint16_t port,
                                    const std::string& path, const std::string& body,
                                    std::chrono::milliseconds limit = std::chrono::seconds(15));
// Heartbeat 65535 with a body of raw bytes (a time stamp is the first 4, little-endian).
pactline::Message HeartbeatMsg(std::vector<uint8_t> body);

// Readers of the answers.
struct HandshakeReply {
  uint8_t result = 0;
  std::array<uint8_t, 16> guid{};
};
std::optional<HandshakeReply> ParseHandshakeReply(const pactline::Message& m);  // message 1
struct GuestLoginReply {
  bool ok = false;     // message 3
  uint8_t result = 0;  // message 4: the result code
  uint32_t userID = 0;
  std::array<uint8_t, 16> guid{};
  std::string hallIP;  // ServerIPStr up to its first zero byte
  uint16_t hallPort = 0;
};
std::optional<GuestLoginReply> ParseGuestLoginReply(const pactline::Message& m);  // 3 or 4

// Message 23: the key, the mark (200) and the reply text before its zero byte.
struct ChannelLoginReply {
  uint64_t key = 0;
  uint32_t mark = 0;
  std::string text;
};
std::optional<ChannelLoginReply> ParseChannelLoginReply(const pactline::Message& m);

std::string Hex(const uint8_t* p, size_t n);

}  // namespace testkit
