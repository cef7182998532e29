// Dispatcher of the core servers' replies on the channel-login path (parent link): 20504
// (registration), 20508 (account change), 21755 and 21772 (channel login). Each reply goes
// to the slot (route GUID, its own message ID) without waiting, or is logged as
// "other login reply failed" and dropped. No exchange waits for 21755, so it always lands in
// the log as "client if offline".
#pragma once

#include <boost/asio/awaitable.hpp>

#include "libs/pactline/message.h"
#include "libs/pactline/socket.h"

namespace brisend::other {

boost::asio::awaitable<void> LoginByOtherReply(pactline::SocketPtr s, pactline::Message m);

// Enters LoginByOtherReply for its four IDs (upstream side) and marks 20508, 21755 and
// 21772 as routed (20504 carries its route header only when its header announces one).
void RegisterReply();

}  // namespace brisend::other
