// Account upgrade at the database server.
#include "api/other/upgrade.h"

#include <algorithm>

#include "api/other/pipeline.h"
#include "configs/configs.h"
#include "internal/const/const.h"
#include "internal/pkg/log/log.h"
#include "internal/pkg/utils/wire.h"
#include "libs/utils/strings.h"

namespace brisend::other {
namespace asio = boost::asio;

namespace {

constexpr std::uint16_t kUserFromHash = 35;    // '#'
constexpr std::uint16_t kUserFromDollar = 36;  // '$'

}  // namespace

MsgRouteChangeAccount NewMsgRouteChangeAccount(const thirdparty::Params& params,
                                               const thirdparty::Result& result) {
  MsgRouteChangeAccount m;
  std::string oldName;
  if (result.UserFrom == kUserFromHash || result.UserFrom == kUserFromDollar) {
    oldName = params.Get("original_username");
    m.OldUserFrom = configs::GetUserFrom(params.Get("original_userfrom"));
  } else {
    oldName = params.Get("coverUserName");
    m.OldUserFrom = result.UserFrom;
  }
  brisend::utils::PutByteField(m.OldUserName, oldName);
  brisend::utils::PutByteField(m.UserName, result.UserName);
  brisend::utils::PutByteField(m.DeviceCode, params.Get("udid"));
  m.UserFrom = result.UserFrom;
  return m;
}

std::pair<std::optional<MsgRouteChangeAccountReply>, ::utils::Error>
DecodeMsgRouteChangeAccountReply(std::span<const std::uint8_t> b) {
  if (b.empty()) return {std::nullopt, ::utils::Error("EOF")};
  if (b.size() < kRouteChangeAccountReplySize)
    return {std::nullopt, ::utils::Error("unexpected EOF")};
  MsgRouteChangeAccountReply r;
  std::copy_n(b.begin(), r.OldUserName.size(), r.OldUserName.begin());
  r.OldUserFrom = static_cast<std::uint16_t>(b[128] | b[129] << 8);
  r.Result = b[130];
  return {r, {}};
}

asio::awaitable<ReplyText> upgrade(thirdparty::Params& params, thirdparty::Result& result) {
  if (::utils::Trim(params.Get("accountUpgrade")) != "1") co_return ReplyText{};

  const auto& node = params.Node();
  const pactline::UUID& guid = node.GUID;
  MsgRouteChangeAccount req = NewMsgRouteChangeAccount(params, result);
  // The old account name and the device code are the client's parameters: they stay out of
  // the log.
  log::Info("upgrade request", {{"rid", guid.Int()},
                                {"guid", guid.String()},
                                {"username", result.UserName},
                                {"userfrom", result.UserFrom},
                                {"oldUserfrom", req.OldUserFrom}});

  std::optional<MsgRouteChangeAccountReply> reply;
  ChannelExchangeParams ep;
  ep.target = roundtrip::Target::Database;
  ep.requestID = consts::MsgIDRouteChangeAccount;
  ep.replyID = consts::MsgIDRouteChangeAccountReply;
  ep.wait = GetPipelineSettings()->upgradeWait;
  ep.decode = [&reply](const pactline::Message& m) {
    auto [r, err] = DecodeMsgRouteChangeAccountReply(m.GetBody());
    reply = r;
    return err;
  };
  std::vector<std::uint8_t> body = brisend::utils::ToBytes(req);
  ::utils::Error err = co_await ChannelExchange(node, ep, std::move(body));
  if (err) co_return ReplyText{std::string(kReplyStatus120), err};

  log::Info("upgrade reply", {{"rid", guid.Int()},
                              {"guid", guid.String()},
                              {"result", reply->Result},
                              {"oldUsername", brisend::utils::GetStringEx(reply->OldUserName)},
                              {"oldUserfrom", reply->OldUserFrom}});
  if (reply->Result == consts::RcChangeAccountOk || reply->Result == consts::RcChangeAccountExist)
    co_return ReplyText{};
  co_return ReplyText{std::string(kReplyStatus120),
                      ::utils::Error(std::to_string(reply->Result))};
}

}  // namespace brisend::other
