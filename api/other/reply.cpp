// Dispatcher of the channel-login path's core-server replies.
#include "api/other/reply.h"

#include "api/roundtrip/roundtrip.h"
#include "internal/const/const.h"

namespace brisend::other {

boost::asio::awaitable<void> LoginByOtherReply(pactline::SocketPtr, pactline::Message m) {
  roundtrip::DeliverReply(m, m.GetMessageID(), roundtrip::kOtherLoginReplyTexts);
  co_return;
}

void RegisterReply() {
  for (std::uint16_t id : {consts::MsgIDRouteRegisterReply, consts::MsgIDRouteChangeAccountReply,
                           consts::MsgIDLoginUserByOtherReply, consts::MsgIDLoginUserByOtherReplyV3})
    pactline::RegHandler(id, pactline::SideUpstream, LoginByOtherReply);
  for (std::uint16_t id : {consts::MsgIDRouteChangeAccountReply, consts::MsgIDLoginUserByOtherReply,
                           consts::MsgIDLoginUserByOtherReplyV3})
    pactline::RegisterRouteMsg(id);
}

}  // namespace brisend::other
