// The process-wide handler table: message ID -> (handler, side). Written during start-up,
// frozen before the first socket runs, read without locks afterwards.
#include <atomic>
#include <string>
#include <unordered_map>

#include "libs/pactline/plain_log.h"
#include "libs/pactline/socket.h"

namespace pactline {

namespace {
struct Row {
  MessageHandler handler;
  SocketSide side;
};
std::unordered_map<std::uint16_t, Row>& rows() {
  static std::unordered_map<std::uint16_t, Row> table;
  return table;
}
std::atomic<bool> gFrozen{false};
}  // namespace

void RegHandler(std::uint16_t id, SocketSide side, MessageHandler h) {
  if (gFrozen.load(std::memory_order_acquire)) {
    PlainLog("reghandler : handler table is frozen, message[id:" + std::to_string(id) +
             "] not registered");
    return;
  }
  rows()[id] = Row{std::move(h), side};
}

void FreezeHandlers() {
  gFrozen.store(true, std::memory_order_release);
}

namespace detail {
// The handler of id for a socket of `side`, or nullptr. Pointers stay valid: the table no
// longer changes once frozen.
const MessageHandler* FindHandler(std::uint16_t id, SocketSide side) {
  auto& t = rows();
  auto it = t.find(id);
  if (it == t.end() || side == SocketSide::SideUnset || it->second.side != side ||
      !it->second.handler) {
    return nullptr;
  }
  return &it->second.handler;
}
}  // namespace detail

}  // namespace pactline
