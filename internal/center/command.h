// Routed server commands (0x5002) and the platform notices (0x7006, 0x7007, 0x7009) as
// plain functions over a message body: they log, change the hall directory, and say what
// to answer. The socket handlers around them live in link.cpp.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>

#include "internal/center/wire.h"
#include "internal/hall/hall.h"

namespace brisend::center {

// What to send back for a routed command: the command's ID and the reply text (already in
// lower case; empty for a command that succeeded).
struct CommandReply {
  uint16_t id = 0;
  std::string text;
};

// Runs one routed command body (after the route header). Returns the reply when the sender
// asked for one; nothing for unreadable heads, empty texts and truncated bodies.
std::optional<CommandReply> RunRouteCommand(std::span<const uint8_t> body, hall::Directory& dir);

// Where a notice puts the user server: a record, or nothing when it left.
using UserServerSink = std::function<void(std::optional<CommonServer>)>;

void JoinPlatform(std::span<const uint8_t> body, hall::Directory& dir, const UserServerSink& us);
void HandshakeNotify(std::span<const uint8_t> body, hall::Directory& dir, const UserServerSink& us);
void LeavePlatform(std::span<const uint8_t> body, hall::Directory& dir, const UserServerSink& us);

}  // namespace brisend::center
