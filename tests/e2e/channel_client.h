// Message 22 and its answer 23 as a client sends and reads them (end-to-end tests).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "testkit/client/client.h"

namespace e2e {

// Message 22: key, one unread byte, the URI and its zero byte, the query.
inline pactline::Message ChannelLogin(uint64_t key, const std::string& uri, const std::string& query) {
  std::vector<uint8_t> b;
  for (int i = 0; i < 8; ++i) b.push_back(static_cast<uint8_t>(key >> (8 * i)));
  b.push_back(0);
  b.insert(b.end(), uri.begin(), uri.end());
  b.push_back(0);
  b.insert(b.end(), query.begin(), query.end());
  pactline::Message m(22);
  m.SetBody(b);
  return m;
}

// The reply text of message 23 after its key and the number 200; empty when malformed.
inline std::string ReplyText(const pactline::Message& m, uint64_t key) {
  const auto& b = m.GetBody();
  if (b.size() < 13 || b.back() != 0) return {};
  uint64_t k = 0;
  for (int i = 7; i >= 0; --i) k = k << 8 | b[i];
  uint32_t n = b[8] | b[9] << 8 | b[10] << 16 | static_cast<uint32_t>(b[11]) << 24;
  if (k != key || n != 200) return {};
  return std::string(b.begin() + 12, b.end() - 1);
}

// The handshake (message 19); true when it was accepted.
inline bool Handshake(testkit::PactClient& c) {
  if (c.Send(testkit::HandshakeMsg())) return false;
  auto hs = c.WaitFor(1);
  return hs && !hs->GetBody().empty() && hs->GetBody()[0] == 0;
}

}  // namespace e2e
