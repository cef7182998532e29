// Fake center and parent servers for tests: a TCP server on 127.0.0.1 speaking the message
// protocol (framing of libs/pactline), scripted from the test.
//
//   testkit::FakeUpstream center;
//   center.SetRegisterAnswer(testkit::RegisterAnswer::Reply(
//       testkit::CenterReply{.id = 7, .parentIP = u"127.0.0.1", .parentPort = parent.Port()}
//           .Encode()));
//   ... the server under test dials center.Address() ...
//   auto reg = center.WaitRegistration();          // the 0x7000 body, parsed and checked
//   center.PushNotice(0x7006, testkit::CommonServerBody(12, 5, 0x0A000001, 8000));
//   center.PushCommand(3, u"lua LOCKHALL(12)", 1);
//   auto reply = center.WaitMessage(0x500E);       // the 0x500E answer
//   parent.SetHook(21773, [](const pactline::Message& req) { ... return replies; });
//   center.CloseConnection();                     // the link breaks
//
// Every message received is recorded. The server runs on a thread of its own and stops with
// the object. All methods may be called from any thread.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "libs/pactline/message.h"

namespace testkit {

using Bytes = std::vector<uint8_t>;

// Little-endian integers of `width` bytes inside a body (the caller checks the bounds).
inline uint64_t LEGet(const Bytes& b, size_t at, int width) {
  uint64_t v = 0;
  for (int i = width - 1; i >= 0; --i) v = v << 8 | b[at + i];
  return v;
}
inline void LEPut(Bytes& b, size_t at, uint64_t v, int width) {
  for (int i = 0; i < width; ++i) b[at + i] = static_cast<uint8_t>(v >> (8 * i));
}

// The parsed body of a registration 0x7000 (159 bytes).
struct Registration {
  Bytes raw;
  std::array<uint8_t, 16> guid{};
  std::u16string name;      // up to the first zero unit of the 40-unit field
  std::u16string password;  // up to the first zero unit of the 20-unit field
  uint32_t type = 0;
  uint32_t ip = 0;
  uint32_t version = 0;
  std::array<uint8_t, 6> mac{};
  uint8_t needServerInfo = 0;
  uint32_t serverFlag = 0;
  // Empty when the body has the shape every registration must have (159 bytes, type 4,
  // ip 0, need-server-info 1, flag 10240); otherwise what is wrong.
  std::string problem;
};
Registration ParseRegistration(const Bytes& body);

// A center's 0x7001 body. Encode writes every field; cut it to test short replies.
struct CenterReply {
  std::array<uint8_t, 16> guid{};
  uint8_t code = 0;
  std::u16string centerPass = u"cp";
  std::u16string dbIP = u"127.0.0.1";
  std::u16string parentIP = u"127.0.0.1";
  std::u16string command;
  std::u16string dbPass = u"dbp";
  std::u16string parentPass;
  uint32_t isChild = 0;
  uint32_t id = 1;
  uint32_t logFilter = 0;
  uint32_t keepPingTimeOut = 30;
  uint16_t maxClient = 5000;
  uint16_t port = 0;
  uint16_t dbPort = 0;
  uint16_t parentPort = 0;
  std::u16string logIP;
  uint16_t logPort = 0;
  Bytes Encode() const;
};
// A parent's 0x7001 body: GUID and code.
Bytes ParentReply(uint8_t code = 0);

// 14-byte CommonServer of the join and handshake notices; 8-byte leave notice.
Bytes CommonServerBody(uint32_t id, uint32_t type, uint32_t ip, uint16_t port);
Bytes LeaveBody(uint32_t id, uint32_t type);
// Body of a routed command 0x5002 (after the route header).
Bytes CommandBody(uint16_t id, const std::u16string& text, std::optional<uint16_t> needReply);
// The reply text of a 0x500E body (up to its first zero unit), and its command ID.
std::u16string CommandReplyText(const Bytes& body);
uint16_t CommandReplyID(const Bytes& body);

// What the fake does with a registration.
struct RegisterAnswer {
  enum class Kind { Reply, NoAnswer, Close };
  Kind kind = Kind::Reply;
  Bytes body;
  static RegisterAnswer Reply(Bytes b) { return {Kind::Reply, std::move(b)}; }
  static RegisterAnswer NoAnswer() { return {Kind::NoAnswer, {}}; }
  static RegisterAnswer Close() { return {Kind::Close, {}}; }
};

// Answers a request with any number of messages (a user or database server's replies).
using Hook = std::function<std::vector<pactline::Message>(const pactline::Message& request)>;
// A reply to a routed request: the request's route with FromServer and ToServer exchanged.
pactline::Message ReplyTo(const pactline::Message& request, uint16_t id, Bytes body);

class FakeUpstream {
 public:
  FakeUpstream();
  ~FakeUpstream();
  FakeUpstream(const FakeUpstream&) = delete;
  FakeUpstream& operator=(const FakeUpstream&) = delete;

  uint16_t Port() const;
  std::string Address() const;  // "127.0.0.1:port"

  // The answer to every registration (default: a parent reply with code 0).
  void SetRegisterAnswer(RegisterAnswer a);
  // Answers each heartbeat 65535 of the peer with one of its own (default: off).
  void SetAnswerHeartbeats(bool on);
  // Answers requests of one message ID.
  void SetHook(uint16_t id, Hook h);

  // Waits until the n-th registration (from 0) arrived.
  std::optional<Registration> WaitRegistration(
      size_t nth = 0, std::chrono::milliseconds limit = std::chrono::seconds(20)) const;
  // Waits until the n-th message with this ID (from 0) arrived.
  std::optional<pactline::Message> WaitMessage(
      uint16_t id, size_t nth = 0,
      std::chrono::milliseconds limit = std::chrono::seconds(20)) const;
  std::vector<pactline::Message> Received() const;
  size_t Count(uint16_t id) const;

  // Sends to the peer connected last; false when none is connected.
  bool Push(pactline::Message m);
  bool PushNotice(uint16_t id, Bytes body);
  // A routed command with a route header (from 2, to the peer, type 4).
  bool PushCommand(uint16_t cmdID, const std::u16string& text, std::optional<uint16_t> needReply,
                   uint16_t from = 2, uint16_t to = 0);
  // Sends raw bytes as they are.
  bool PushRaw(Bytes bytes);
  // Closes the peer connection(s); the listener stays.
  void CloseConnection();

  bool WaitConnected(size_t n = 1,
                     std::chrono::milliseconds limit = std::chrono::seconds(20)) const;
  // Waits until no peer is connected (after a connection was seen).
  bool WaitDisconnected(std::chrono::milliseconds limit = std::chrono::seconds(20)) const;
  size_t Connections() const;  // accepted so far

  struct Impl;

 private:
  std::shared_ptr<Impl> impl_;
};

}  // namespace testkit
