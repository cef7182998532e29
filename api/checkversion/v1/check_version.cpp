// Handshake message 0.
#include "api/checkversion/v1/check_version.h"

#include <chrono>

#include "api/roundtrip/roundtrip.h"
#include "internal/const/const.h"
#include "internal/pkg/log/log.h"
#include "internal/pkg/prometheus/prometheus.h"
#include "internal/pkg/utils/wire.h"
#include "internal/server/node_context.h"

namespace brisend::checkversion::v1 {

// Both outcomes of the handshake share one tail: the try block decodes the body, fills a node
// context and attaches it to the socket, and the code after it sends the reply. result and
// replyGuid carry the outcome between the two parts, so a short body and an exception are answered
// just like an accepted handshake. Handlers that run later on the connection read the attached
// context, so this one has to come first.
static_assert(kDeviceCodeSize == server::kDeviceCodeSize);

boost::asio::awaitable<void> CheckVersion1(pactline::SocketPtr s, pactline::Message m) {
  auto start = std::chrono::steady_clock::now();
  std::uint8_t result = consts::RcOk;
  pactline::UUID replyGuid;
  const pactline::UUID& guid = s->GetGuid();
  try {
    auto [in, derr] = DecodeMsgCheckVersionV1(m.GetBody());
    if (derr) {
      result = consts::RcVersionNotSupport;
      log::SErrorf("[%v] check version error: %s", guid.Int(), derr.Text());
    } else {
      replyGuid = guid;
      auto nc = server::GetNodeContext();
      nc->GUID = guid;
      nc->Version = in->Version;
      // The body has no application or channel field, so the two constants fill the places that
      // message 19 reads from its body.
      nc->AppID = kAppID;
      nc->ChannelID = kChannelID;
      nc->ClientType = in->ClientType;
      nc->Host = s->GetHost();
      // Whole-array assignment; the assertion at the top keeps both lengths equal.
      nc->DeviceCode = in->DeviceCode;
      nc->IP = s->GetRemoteIP();
      nc->IsWebsocket = s->GetIsWebsocket();
      nc->Done = s->GetChReplyStop();
      // Filled completely before it is attached: later handlers see all of it or nothing.
      s->SetContext(server::NodeContextPtr(nc));
      log::Debug("check_version_v1", {{"rid", guid.Int()},
                                      {"guid", guid.String()},
                                      {"appID", nc->AppID},
                                      {"channelID", nc->ChannelID},
                                      {"clientType", nc->ClientType},
                                      {"logindomain", nc->Host},
                                      {"version", nc->Version},
                                      {"ip", nc->IP},
                                      {"deviceCode", utils::GetStringEx(nc->DeviceCode)}});
    }
  } catch (...) {
    log::Error("panic", {{"error", roundtrip::FaultText(std::current_exception())},
                         {"stack", roundtrip::StackText()}});
    // co_await is not allowed inside a catch handler, so only the outcome is noted here and the
    // reply is sent below. An exception thrown after replyGuid was set must also clear it again.
    result = consts::RcVersionNotSupport;
    replyGuid = pactline::UUID{};
  }

  auto out = pactline::NewMessage(consts::MsgIDLoginCheckVersionReply);
  out.SetBody(EncodeMsgCheckVersionReply(result, replyGuid.bytes));
  ::utils::Error err = co_await s->Send(std::move(out));
  if (err) log::SErrorf("[%v] check version error: %s", guid.Int(), err.Text());
  // Closing waits until the send has been awaited, so that the refusal goes out first.
  if (result != consts::RcOk) s->Close();
  prometheus::ObserveRequestDurationHistogram("checkversionv1",
                                              std::chrono::duration_cast<std::chrono::milliseconds>(
                                                  std::chrono::steady_clock::now() - start)
                                                  .count());
}

void Register() {
  pactline::RegHandler(consts::MsgIDLoginCheckVersion1, pactline::SideClient, CheckVersion1);
}

}  // namespace brisend::checkversion::v1
