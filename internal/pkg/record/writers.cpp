// User-event writers.
#include "internal/pkg/record/writers.h"

#include <memory>
#include <mutex>

#include "configs/configs.h"
#include "internal/const/const.h"
#include "internal/env/env.h"
#include "internal/pkg/kafka/producer.h"
#include "internal/pkg/utils/wire.h"
#include "libs/pactline/uuid.h"
#include "libs/utils/strings.h"

namespace brisend::record {
namespace {

std::mutex& OutMu() {
  static std::mutex m;
  return m;
}
std::shared_ptr<const Output>& OutSlot() {
  static std::shared_ptr<const Output> o;
  return o;
}

std::shared_ptr<const Output> Out() {
  {
    std::lock_guard lk(OutMu());
    if (OutSlot()) return OutSlot();
  }
  auto o = std::make_shared<Output>();
  const auto& kafka = configs::GetEnvOpt().KafkaOpt;
  if (kafka) {
    o->enabled = true;
    o->topic = kafka->Topic;
    // The process's producer (none: nothing is sent, no error). Records are written from
    // the I/O threads, so a full local queue (the brokers long unreachable) fails the record
    // rather than stalling every connection of the thread.
    o->send = [](const std::string& topic, std::string value) {
      auto p = env::GetKafkaProducer();
      return kafka::TrySendMessage(p.get(), topic, value);
    };
  }
  return o;
}

std::string Units(const Units36& u) {
  return brisend::utils::Uint16s2String(u, 0);
}

std::string DeviceText(const server::NodeContext& node) {
  return brisend::utils::GetStringEx(node.DeviceCode);
}

int64_t Num(const thirdparty::Params& p, std::string_view key) {
  return ::utils::Atoi(p.Get(key));
}

// The invitation, the share and the origin keys both channel writers share.
void FillChannelExtras(Msg& m, const thirdparty::Params& p, std::int64_t brandID) {
  std::string invite = p.Get("invite");
  if (!invite.empty()) {
    m.InviteUserID = ::utils::AtoUi(invite);
    m.Event |= kEventInvite;
  }
  m.Source = p.Get("min_from");
  m.BrandID = brandID;
  m.WxLoginFrom = Num(p, "wechat_login_from");
  m.ShareAppID = Num(p, "app_id");
  m.ShareChannelID = Num(p, "channel_id");
  m.GameID = Num(p, "game_id");
  m.ProductID = Num(p, "product_id");
  m.ShareID = Num(p, "share_user_id");
  if (m.ShareID > 0) {
    m.Tag = p.Get("tag");
    m.RoomID = Num(p, "room_id");
    m.MaterialID = Num(p, "material_id");
    m.Region = Num(p, "region");
    m.ShareTime = ShareTime(p.Get("share_time"));
  }
}

void SetTimes(Msg& m, const std::string& now) {
  m.LastLoginTime = now;
  m.RegTime = now;
  m.ActionTime = now;
}

::utils::Error Send(const Output& o, const Msg& m) {
  if (!o.send) return ::utils::Error(std::string(kErrNoProducer));
  return o.send(o.topic, Encode(m));
}

}  // namespace

void SetOutput(Output o) {
  std::lock_guard lk(OutMu());
  OutSlot() = std::make_shared<const Output>(std::move(o));
}

Output CurrentOutput() {
  return *Out();
}

Msg BuildAllocRole(std::uint32_t userID, const Units36& userName, const Units36& nickName,
                   const server::NodeContext& node, const std::string& now, std::int64_t brandID) {
  Msg m;
  m.UserID = userID;
  m.UserName = Units(userName);
  m.NickName = Units(nickName);
  m.UserFrom = consts::UserFromUnlogin;
  m.AppID = node.AppID;
  m.ChannelID = node.ChannelID;
  m.Platform = consts::GetPlatfrom(node.ClientType);
  SetTimes(m, now);
  m.BrandID = brandID;
  m.City.assign(1, '0');  // (assigning the literal trips a false g++ overflow warning)
  m.DeviceCode = DeviceText(node);
  m.RegIP = pactline::Long2ip(node.IP);
  m.Event = kEventRegisterGuest;
  return m;
}

Msg BuildLogin(std::uint32_t userID, std::uint32_t hallID, std::string_view hallIP,
               std::uint16_t hallPort, const server::NodeContext& node, const std::string& now) {
  Msg m;
  m.UserID = userID;
  m.AppID = node.AppID;
  m.ChannelID = node.ChannelID;
  m.DeviceCode = DeviceText(node);
  m.Version = node.Version;
  m.HallID = hallID;
  m.HallIP = std::string(hallIP);
  m.HallPort = hallPort;
  m.IsMinGameLogin = node.IsWebsocket;
  SetTimes(m, now);
  m.Event = kEventDefence;
  return m;
}

Msg BuildThirdpartyRegister(const thirdparty::Params& p, const thirdparty::Result& r,
                            std::uint32_t userID, const std::string& now, std::int64_t brandID) {
  const auto& node = p.Node();
  Msg m;
  m.Event = kEventRegisterThirdparty;
  m.Platform = consts::GetPlatfrom(node.ClientType);
  m.UserID = userID;
  m.UserFrom = r.UserFrom;
  m.UserName = r.UserName;
  m.NickName = r.NickName;
  m.OpenID = r.OpenID;
  m.UnionID = r.UnionID;
  m.AppID = node.AppID;
  m.ChannelID = node.ChannelID;
  m.DeviceCode = DeviceText(node);
  SetTimes(m, now);
  FillChannelExtras(m, p, brandID);
  m.IsNewUser = 1;
  return m;
}

Msg BuildLoginByThirdparty(const thirdparty::Params& p, const thirdparty::Result& r,
                           std::uint32_t userID, std::uint32_t hallID, std::string_view hallIP,
                           std::uint16_t hallPort, bool isMinGameLogin, bool isNewUser,
                           const std::string& now, std::int64_t brandID) {
  const auto& node = p.Node();
  Msg m;
  m.Event = kEventLoginThirdparty | kEventDefence;
  m.Platform = consts::GetPlatfrom(node.ClientType);
  m.UserID = userID;
  m.UserFrom = r.UserFrom;
  m.UserName = r.UserName;
  m.NickName = r.NickName;
  m.AppID = node.AppID;
  m.ChannelID = node.ChannelID;
  m.DeviceCode = DeviceText(node);
  m.Version = node.Version;
  m.HallID = hallID;
  m.HallIP = std::string(hallIP);
  m.HallPort = hallPort;
  m.IsMinGameLogin = isMinGameLogin;
  SetTimes(m, now);
  if (r.UserFrom == 35 || r.UserFrom == 36) {
    FillChannelExtras(m, p, brandID);
    if (isNewUser) m.IsNewUser = 1;
    m.OpenID = r.OpenID;
    m.UnionID = r.UnionID;
  }
  return m;
}

Msg BuildRegister(std::string_view userFrom, std::string_view userName, std::uint32_t userID,
                  const thirdparty::Params& p, const std::string& now) {
  const auto& node = p.Node();
  Msg m;
  m.UserID = userID;
  m.Platform = consts::GetPlatfrom(node.ClientType);
  m.AppID = node.AppID;
  m.ChannelID = node.ChannelID;
  m.DeviceCode = DeviceText(node);
  SetTimes(m, now);
  m.UserName = std::string(userName);
  if (userFrom == "phone") m.PhoneNumber = std::string(userName);
  m.Source = p.Get("min_from");
  m.Event = kEventRegisterAccount;
  return m;
}

::utils::Error AllocRole(std::uint32_t userID, const Units36& userName, const Units36& nickName,
                         const server::NodeContext& node) {
  auto o = Out();
  if (!o->enabled) return {};
  return Send(*o,
              BuildAllocRole(userID, userName, nickName, node, NowText(), configs::GetBrand().ID));
}

::utils::Error Login(std::uint32_t userID, std::uint32_t hallID, std::string_view hallIP,
                     std::uint16_t hallPort, const server::NodeContext& node) {
  auto o = Out();
  if (!o->enabled) return {};
  return Send(*o, BuildLogin(userID, hallID, hallIP, hallPort, node, NowText()));
}

::utils::Error ThirdpartyRegister(const thirdparty::Params& p, const thirdparty::Result& r,
                                  std::uint32_t userID) {
  auto o = Out();
  if (!o->enabled) return {};
  return Send(*o, BuildThirdpartyRegister(p, r, userID, NowText(), configs::GetBrand().ID));
}

::utils::Error LoginByThirdparty(const thirdparty::Params& p, const thirdparty::Result& r,
                                 std::uint32_t userID, std::uint32_t hallID,
                                 std::string_view hallIP, std::uint16_t hallPort,
                                 bool isMinGameLogin, bool isNewUser) {
  auto o = Out();
  if (!o->enabled) return {};
  return Send(*o, BuildLoginByThirdparty(p, r, userID, hallID, hallIP, hallPort, isMinGameLogin,
                                         isNewUser, NowText(), configs::GetBrand().ID));
}

::utils::Error Register(std::string_view userFrom, std::string_view userName, std::uint32_t userID,
                        const thirdparty::Params& p) {
  auto o = Out();
  if (!o->enabled) return {};
  return Send(*o, BuildRegister(userFrom, userName, userID, p, NowText()));
}

}  // namespace brisend::record
