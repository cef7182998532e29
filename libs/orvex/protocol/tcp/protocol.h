// The "tcp" protocol: writes and reads frames (frame.h) on a transporter, with the
// header encoded by the codec set on it. One instance serves every connection.
#pragma once

#include <atomic>

#include "libs/orvex/protocol/tcp/frame.h"
#include "libs/orvex/transport.h"
#include "libs/orvex/util/bytepool.h"

namespace orvex::tcp {

inline constexpr const char* kProtocolName = "tcp";

class Protocol final : public orvex::Protocol {
 public:
  // Reads exactly one frame: 4, 4 and T - 8 bytes. Runs on the transporter's executor.
  boost::asio::awaitable<utils::Error> DecodeMessage(Transporter& r, Message& m) override;
  utils::Error EncodeMessage(const Message& m, std::string& buf) override;
  // Any thread.
  void SetCodec(const Codec* c) override { c_.store(c); }

 private:
  std::atomic<const Codec*> c_{nullptr};
};

// The 4-byte scratch pool of the frame reader.
bytepool::RatedBytePool& Size4bp();
// The registered instance.
Protocol& TheProtocol();
// Registers the protocol under "tcp"; call once at start.
utils::Error Register();

}  // namespace orvex::tcp
