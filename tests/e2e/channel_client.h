// Message 22 and its answer 23 as a client sends and reads them (end-to-end tests).
#pragma once

#include <cstdint>
#include <string>

#include "testkit/client/client.h"

namespace e2e {

// Message 22: key, one unread byte, the URI and its zero byte, the query.
inline pactline::Message ChannelLogin(uint64_t key, const std::string& uri, const std::string& query) {
  return testkit::ChannelLoginMsg(key, uri, query);
}

// The reply text of message 23 after its key and the number 200; empty when malformed or
// for another key.
inline std::string ReplyText(const pactline::Message& m, uint64_t key) {
  auto r = testkit::ParseChannelLoginReply(m);
  if (!r || r->key != key || r->mark != 200) return {};
  return r->text;
}

// The handshake (message 19); true when it was accepted.
inline bool Handshake(testkit::PactClient& c) {
  if (c.Send(testkit::HandshakeMsg())) return false;
  auto hs = c.WaitFor(1);
  return hs && !hs->GetBody().empty() && hs->GetBody()[0] == 0;
}

}  // namespace e2e
