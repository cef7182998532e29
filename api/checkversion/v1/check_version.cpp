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
namespace {

std::uint64_t U64(const std::vector<std::uint8_t>& b, std::size_t at) {
  std::uint64_t v = 0;
  for (int i = 7; i >= 0; --i) v = v << 8 | b[at + i];
  return v;
}

}  // namespace

boost::asio::awaitable<void> CheckVersion1(pactline::SocketPtr s, pactline::Message m) {
  auto start = std::chrono::steady_clock::now();
  std::uint8_t result = consts::RcOk;
  pactline::UUID replyGuid;
  const pactline::UUID& guid = s->GetGuid();
  try {
    const auto& body = m.GetBody();
    if (body.size() < kMinBodySize) {
      result = consts::RcVersionNotSupport;
      log::SErrorf("[%v] check version error: %s", guid.Int(), "message too short");
    } else {
      replyGuid = guid;
      auto nc = server::GetNodeContext();
      nc->GUID = guid;
      nc->Version = U64(body, 0);
      nc->AppID = kAppID;
      nc->ChannelID = kChannelID;
      nc->ClientType = static_cast<std::uint16_t>(body[8] | body[9] << 8);
      nc->Host = s->GetHost();
      nc->DeviceCode.fill(0);
      if (body.size() >= kMinBodySize + server::kDeviceCodeSize)
        std::copy_n(body.begin() + kMinBodySize, server::kDeviceCodeSize, nc->DeviceCode.begin());
      nc->IP = s->GetRemoteIP();
      nc->IsWebsocket = s->GetIsWebsocket();
      nc->Done = s->GetChReplyStop();
      // Filled completely before it is attached: later handlers see all of it or nothing.
      s->SetContext(server::NodeContextPtr(nc));
      log::Debug("check_version_v1",
                 {{"rid", guid.Int()},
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
    result = consts::RcVersionNotSupport;
    replyGuid = pactline::UUID{};
  }

  std::vector<std::uint8_t> reply;
  reply.reserve(17);
  reply.push_back(result);
  reply.insert(reply.end(), replyGuid.bytes.begin(), replyGuid.bytes.end());
  auto out = pactline::NewMessage(consts::MsgIDLoginCheckVersionReply);
  out.SetBody(std::move(reply));
  ::utils::Error err = co_await s->Send(std::move(out));
  if (err) log::SErrorf("[%v] check version error: %s", guid.Int(), err.Text());
  if (result != consts::RcOk) s->Close();
  prometheus::ObserveRequestDurationHistogram(
      "checkversionv1", std::chrono::duration_cast<std::chrono::milliseconds>(
                            std::chrono::steady_clock::now() - start)
                            .count());
}

void Register() {
  pactline::RegHandler(consts::MsgIDLoginCheckVersion1, pactline::SideClient, CheckVersion1);
}

}  // namespace brisend::checkversion::v1
