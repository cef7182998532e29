// Handshake message 19.
#include "api/checkversion/v2/check_version.h"

#include <algorithm>
#include <chrono>
#include <vector>

#include "api/roundtrip/roundtrip.h"
#include "internal/const/const.h"
#include "internal/pkg/log/log.h"
#include "internal/pkg/prometheus/prometheus.h"
#include "internal/server/node_context.h"

namespace brisend::checkversion::v2 {

CheckVersionHead DecodeMsgCheckVersion(std::span<const std::uint8_t> b) {
  auto le = [&](std::size_t at, int n) {
    std::uint64_t v = 0;
    for (int i = n - 1; i >= 0; --i) v = v << 8 | b[at + i];
    return v;
  };
  CheckVersionHead h;
  h.Version = le(0, 8);
  h.AppID = static_cast<std::uint32_t>(le(8, 4));
  h.ChannelID = static_cast<std::uint32_t>(le(12, 4));
  h.ClientType = static_cast<std::uint16_t>(le(16, 2));
  return h;
}

boost::asio::awaitable<void> CheckVersion2(pactline::SocketPtr s, pactline::Message m) {
  auto start = std::chrono::steady_clock::now();
  std::uint8_t result = consts::RcVersionNotSupport;
  const pactline::UUID& guid = s->GetGuid();
  try {
    const auto& body = m.GetBody();
    auto zero = body.size() > kMinBodySize
                    ? std::find(body.begin() + kMinBodySize, body.end(), std::uint8_t{0})
                    : body.end();
    if (body.size() < kMinBodySize || (body.size() > kMinBodySize && zero == body.end())) {
      log::Error("check version failed",
                 {{"rid", guid.Int()}, {"guid", guid.String()}, {"error", "bad message"}});
    } else {
      auto h = DecodeMsgCheckVersion(body);
      auto nc = server::GetNodeContext();
      nc->GUID = guid;
      nc->Version = h.Version;
      nc->AppID = h.AppID;
      nc->ChannelID = h.ChannelID;
      nc->ClientType = h.ClientType;
      nc->IsWebsocket = s->GetIsWebsocket();
      nc->IP = s->GetRemoteIP();
      nc->Done = s->GetChReplyStop();
      std::copy_n(body.begin() + kDeviceCodeOffset, server::kDeviceCodeSize,
                  nc->DeviceCode.begin());
      nc->Host = body.size() > kMinBodySize ? std::string(body.begin() + kMinBodySize, zero)
                                            : std::string();
      s->SetContext(server::NodeContextPtr(nc));
      result = consts::RcOk;
    }
  } catch (...) {
    log::Error("panic", {{"error", roundtrip::FaultText(std::current_exception())},
                         {"stack", roundtrip::StackText()}});
    result = consts::RcVersionNotSupport;
  }

  std::vector<std::uint8_t> reply;
  reply.reserve(17);
  reply.push_back(result);
  reply.insert(reply.end(), guid.bytes.begin(), guid.bytes.end());
  auto out = pactline::NewMessage(consts::MsgIDLoginCheckVersionReply);
  out.SetBody(std::move(reply));
  ::utils::Error err = co_await s->Send(std::move(out));
  if (err)
    log::Error("check version failed",
               {{"rid", guid.Int()}, {"guid", guid.String()}, {"error", err}});
  prometheus::ObserveRequestDurationHistogram(
      "checkversionv2", std::chrono::duration_cast<std::chrono::milliseconds>(
                            std::chrono::steady_clock::now() - start)
                            .count());
}

void Register() {
  pactline::RegHandler(consts::MsgIDLoginCheckVersion2, pactline::SideClient, CheckVersion2);
}

}  // namespace brisend::checkversion::v2
