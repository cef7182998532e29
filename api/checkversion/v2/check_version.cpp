// Handshake message 19.
#include "api/checkversion/v2/check_version.h"

#include <algorithm>
#include <chrono>
#include <vector>

#include "api/checkversion/v1/msg.h"
#include "api/roundtrip/roundtrip.h"
#include "internal/const/const.h"
#include "internal/pkg/log/log.h"
#include "internal/pkg/prometheus/prometheus.h"
#include "internal/server/node_context.h"

namespace brisend::checkversion::v2 {

// The longer handshake takes the application, channel and login domain from the client instead of
// from constants. Data flows from the decoded body into a node context, then onto the socket, and
// the reply is sent after the try block whatever happened. The reply encoder is the one of v1, so
// both handshakes answer in the same format.
static_assert(kDeviceCodeSize == server::kDeviceCodeSize);

boost::asio::awaitable<void> CheckVersion2(pactline::SocketPtr s, pactline::Message m) {
  auto start = std::chrono::steady_clock::now();
  // Starts as refused and turns to accepted only after the context is attached, so no early way
  // out can report success.
  std::uint8_t result = consts::RcVersionNotSupport;
  const pactline::UUID& guid = s->GetGuid();
  try {
    auto [in, derr] = DecodeMsgCheckVersion2(m.GetBody());
    if (derr) {
      log::Error("check version failed",
                 {{"rid", guid.Int()}, {"guid", guid.String()}, {"error", derr}});
    } else {
      auto nc = server::GetNodeContext();
      nc->GUID = guid;
      nc->Version = in->Head.Version;
      nc->AppID = in->Head.AppID;
      nc->ChannelID = in->Head.ChannelID;
      nc->ClientType = in->Head.ClientType;
      nc->IsWebsocket = s->GetIsWebsocket();
      nc->IP = s->GetRemoteIP();
      nc->Done = s->GetChReplyStop();
      nc->DeviceCode = in->DeviceCode;
      // The decoded record is not read again after this, so the string can be moved rather than
      // copied.
      nc->Host = std::move(in->Host);
      // Filled completely before it is attached: later handlers see all of it or nothing.
      s->SetContext(server::NodeContextPtr(nc));
      result = consts::RcOk;
    }
  } catch (...) {
    log::Error("panic", {{"error", roundtrip::FaultText(std::current_exception())},
                         {"stack", roundtrip::StackText()}});
    // The reply cannot be awaited inside a catch handler; it follows below.
    result = consts::RcVersionNotSupport;
  }

  auto out = pactline::NewMessage(consts::MsgIDLoginCheckVersionReply);
  // The GUID is sent with a refusal too, unlike in the reply to message 0.
  out.SetBody(v1::EncodeMsgCheckVersionReply(result, guid.bytes));
  ::utils::Error err = co_await s->Send(std::move(out));
  if (err)
    log::Error("check version failed",
               {{"rid", guid.Int()}, {"guid", guid.String()}, {"error", err}});
  prometheus::ObserveRequestDurationHistogram("checkversionv2",
                                              std::chrono::duration_cast<std::chrono::milliseconds>(
                                                  std::chrono::steady_clock::now() - start)
                                                  .count());
}

void Register() {
  pactline::RegHandler(consts::MsgIDLoginCheckVersion2, pactline::SideClient, CheckVersion2);
}

}  // namespace brisend::checkversion::v2
