// Readers and builders of the guest-login and role-allocation records.
#include "api/guest/msg.h"

#include <zlib.h>

#include <algorithm>

#include "internal/const/const.h"
#include "internal/pkg/utils/wire.h"
#include "libs/pactline/des.h"

namespace brisend::guest {
namespace {

std::uint32_t U32(std::span<const std::uint8_t> b, std::size_t at) {
  return std::uint32_t{b[at]} | std::uint32_t{b[at + 1]} << 8 | std::uint32_t{b[at + 2]} << 16 |
         std::uint32_t{b[at + 3]} << 24;
}

void ReadUnits(std::span<const std::uint8_t> b, std::size_t at, Units36& out) {
  for (std::size_t i = 0; i < out.size(); ++i)
    out[i] = static_cast<std::uint16_t>(b[at + 2 * i] | b[at + 2 * i + 1] << 8);
}

}  // namespace

std::pair<std::optional<MsgLoginByGuest>, ::utils::Error> DecodeMsgLoginByGuest(
    std::span<const std::uint8_t> body) {
  if (body.size() < kLoginKeySize) return {std::nullopt, ::utils::Error("bad message")};
  auto des = pactline::NewDes();
  auto plain = des.Decrypt(body.subspan(kLoginKeySize), body.first(kLoginKeySize));
  if (!plain || plain->size() < 19) return {std::nullopt, ::utils::Error("bad message")};
  MsgLoginByGuest m;
  std::copy_n(plain->begin(), 16, m.GUID.bytes.begin());
  m.ClientType = static_cast<std::uint16_t>((*plain)[16] | (*plain)[17] << 8);
  m.Sex = (*plain)[18] == 1;
  return {m, {}};
}

std::pair<std::uint16_t, std::uint8_t> GuestClientType(std::uint16_t clientType) {
  std::uint8_t zolte = (clientType & consts::ClientTypeSupportHollin) == 0 ? 1 : 0;
  auto ct = static_cast<std::uint16_t>(clientType & consts::ClientTypeDeviceMask);
  ct |= zolte ? consts::ClientTypeSupportzolte : consts::ClientTypeSupportHollin;
  return {ct, zolte};
}

MsgRouteLoginByGuestV3 NewMsgRouteLoginByGuest(const MsgLoginByGuest& m,
                                               const server::NodeContext& node) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  MsgRouteLoginByGuestV3 r;
  for (std::size_t i = 0; i < 16; ++i) {
    r.UserName[2 * i] = static_cast<std::uint16_t>(kHex[m.GUID.bytes[i] >> 4]);
    r.UserName[2 * i + 1] = static_cast<std::uint16_t>(kHex[m.GUID.bytes[i] & 0x0F]);
  }
  r.Version = node.Version;
  r.IP = node.IP;
  r.AppID = node.AppID;
  r.ChannelID = node.ChannelID;
  r.UserFrom = consts::UserFromUnlogin;
  std::tie(r.ClientType, r.IsZoltePlatform) = GuestClientType(m.ClientType);
  return r;
}

std::pair<std::optional<MsgAllocRole>, ::utils::Error> DecodeMsgAllocRole(
    std::span<const std::uint8_t> b) {
  if (b.size() < kAllocRoleMinSize) return {std::nullopt, ::utils::Error("bad message")};
  MsgAllocRole m;
  std::copy_n(b.begin(), m.Code.size(), m.Code.begin());
  ReadUnits(b, 42, m.NickName);
  m.Avatar = U32(b, 114);
  m.Brand = U32(b, 118);
  m.AppID = U32(b, 122);
  m.Channel = U32(b, 126);
  m.Sex = b[130];
  auto zero = std::find(b.begin() + 131, b.end(), std::uint8_t{0});
  if (zero == b.end()) {
    m.Recommend = U32(b, 131);
  } else {
    auto z = static_cast<std::size_t>(zero - b.begin());
    m.Recommend = b.size() - (z + 1) >= 4 ? U32(b, z + 1) : 0;
  }
  if (m.NickName[0] == 0) return {std::nullopt, ::utils::Error("nickname is empty")};
  return {m, {}};
}

MsgRouteAllocRole NewMsgRouteAllocRole(const MsgAllocRole& m, const server::NodeContext& node) {
  MsgRouteAllocRole r;
  r.Code = m.Code;
  r.Code[r.Code.size() - 1] = 0;
  r.NickName = m.NickName;
  r.Avatar = m.Avatar;
  r.IP = node.IP;
  r.Brand = m.Brand;
  r.AppID = m.AppID;
  r.Channel = m.Channel;
  r.Sex = 1;
  r.ClientType = node.ClientType;
  r.Type = 0;
  r.Recommend = m.Recommend;
  return r;
}

std::pair<std::optional<MsgRouteAllocRoleReply>, ::utils::Error> DecodeRouteAllocRoleReply(
    std::span<const std::uint8_t> b) {
  if (b.size() < kRouteAllocRoleReplySize) return {std::nullopt, ::utils::Error("bad message")};
  MsgRouteAllocRoleReply r;
  r.Result = static_cast<std::uint16_t>(b[0] | b[1] << 8);
  ReadUnits(b, 2, r.UserName);
  r.UserID = U32(b, 74);
  return {r, {}};
}

std::uint32_t HallHash(const server::NodeContext& node, std::uint32_t userID) {
  if (node.IsWebsocket) return userID;
  if (brisend::utils::GetStringEx(node.DeviceCode).empty()) return userID;
  return static_cast<std::uint32_t>(
      crc32(0L, node.DeviceCode.data(), static_cast<uInt>(node.DeviceCode.size())));
}

}  // namespace brisend::guest
