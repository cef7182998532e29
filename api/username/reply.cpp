// Reader and dispatcher of the user server's login reply.
#include "api/username/reply.h"

#include "api/roundtrip/roundtrip.h"
#include "internal/const/const.h"
#include "libs/utils/gofmt.h"

namespace brisend::username {
namespace {
// Little-endian: D2 04 00 00 gives 1234. The index is not checked, so callers must first make sure
// that at + 4 bytes fit.
std::uint32_t U32(std::span<const std::uint8_t> b, std::size_t at) {
  return std::uint32_t{b[at]} | std::uint32_t{b[at + 1]} << 8 | std::uint32_t{b[at + 2]} << 16 |
         std::uint32_t{b[at + 3]} << 24;
}
}  // namespace

std::pair<std::optional<MsgRouteLoginByUsernameReply>, utils::Error>
DecodeMsgRouteLoginByUsernameReply(std::span<const std::uint8_t> body) {
  if (body.size() < kLoginReplyMinSize) return {std::nullopt, utils::Error("bad message")};
  MsgRouteLoginByUsernameReply r;
  // 36 units take bytes 0 to 71, and Result follows at 72; the size check above covers both loops
  // of reads.
  for (std::size_t i = 0; i < r.UserName.size(); ++i)
    r.UserName[i] = static_cast<std::uint16_t>(body[2 * i] | body[2 * i + 1] << 8);
  r.Result = body[72];
  if (r.Result != 0) {
    // The ID ends at byte 80. A shorter locked reply is still a valid refusal and leaves UserID at
    // 0.
    if (r.Result == consts::RcReplyErrorLocked && body.size() >= kLoginReplyLockedSize)
      r.UserID = U32(body, 77);
    // The record goes back together with the error, because the caller needs Result and UserID of
    // a refusal too.
    return {r, utils::Errorf("code: %v", static_cast<unsigned>(r.Result))};
  }
  // This check comes after the refusals, which may be shorter than a success.
  if (body.size() < kLoginReplySuccessSize) return {std::nullopt, utils::Error("illegel reply")};
  r.UserID = U32(body, 73);
  r.HallID = U32(body, 77);
  for (std::size_t i = 0; i < 16; ++i) r.GUID.bytes[i] = body[81 + i];
  return {r, {}};
}

boost::asio::awaitable<void> LoginByUsernameReply(pactline::SocketPtr, pactline::Message m) {
  static constexpr roundtrip::DispatchTexts kTexts{"username login reply failed",
                                                   "client is offline", "channel was blocked"};
  roundtrip::DeliverReply(m, consts::MsgIDLoginUserLoginPlayerReply, kTexts);
  co_return;
}

void RegisterReply() {
  pactline::RegHandler(consts::MsgIDLoginUserLoginPlayerReply, pactline::SideUpstream,
                       LoginByUsernameReply);
  pactline::RegisterRouteMsg(consts::MsgIDLoginUserLoginPlayerReply);
}

}  // namespace brisend::username
