// Explicit start-up registration of the framework's built-in components.
#include "libs/orvex/register_all.h"

#include "libs/orvex/codec/proto/codec.h"
#include "libs/orvex/protocol/tcp/protocol.h"
#include "libs/orvex/transport/socket/socket.h"

namespace orvex {

utils::Error RegisterAll() {
  if (auto e = proto::Register()) return e;
  if (auto e = tcp::Register()) return e;
  if (auto e = socket::Register()) return e;
  return {};
}

}  // namespace orvex
