// Profile sync: nickname and sex rules, the avatar copy and the profile update message.
#include "api/other/profile.h"

#include <algorithm>
#include <optional>

#include "api/other/avatar_fetch.h"
#include "api/other/register_msg.h"
#include "api/roundtrip/roundtrip.h"
#include "configs/configs.h"
#include "internal/const/const.h"
#include "internal/pkg/log/log.h"
#include "internal/pkg/oss/oss.h"
#include "internal/pkg/utils/check.h"
#include "internal/pkg/utils/wire.h"
#include "libs/pactline/message.h"
#include "libs/utils/digest.h"
#include "libs/utils/gofmt.h"
#include "libs/utils/strings.h"

namespace brisend::other {
namespace {

// A zero-terminated text of the message: written up to its first zero byte.
void PutZText(std::vector<std::uint8_t>& out, std::string_view s) {
  s = s.substr(0, s.find('\0'));
  out.insert(out.end(), s.begin(), s.end());
  out.push_back(0);
}

void PutLE(std::vector<std::uint8_t>& out, std::uint32_t v, int bytes) {
  for (int i = 0; i < bytes; ++i) out.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
}

AvatarFetchOptions FetchOptions() {
  AvatarFetchOptions o;
  o.allowHosts = configs::GetAvatarAllowHosts();
  return o;
}

}  // namespace

std::string MaskPhoneNumbers(std::string_view nickname, std::string_view openID) {
  return ReplacePhoneRuns(nickname, Md5Prefix12(openID));
}

std::string avatarToHD(std::string_view s) {
  size_t slash = s.rfind('/');
  if (slash == std::string_view::npos || slash == 0) return std::string(s);
  if (::utils::Atoi(s.substr(slash + 1)) > 0) return std::string(s.substr(0, slash + 1)) + "0";
  return std::string(s);
}

std::string AvatarObjectKey(std::string_view document, std::uint32_t userID,
                            std::string_view channelURL) {
  std::string md5 = ::utils::Md5Sum(channelURL);
  if (document.empty()) return ::utils::FillTemplate("img/%d/%s.jpg", userID % 10000, md5);
  return ::utils::FillTemplate("img/%v/%d/%s.jpg", document, userID % 10000, md5);
}

std::vector<std::uint8_t> EncodeMsgRouteUpdate(const MsgRouteUpdate& m) {
  std::vector<std::uint8_t> out;
  out.reserve(16 + m.AvatarURL.size() + 2 * m.Nickname.size() + m.AvatarURLHD.size());
  PutLE(out, m.UserID, 4);
  PutLE(out, static_cast<std::uint32_t>(m.AvatarID), 4);
  out.push_back(m.UpdateFlag);
  out.push_back(m.Sex);
  PutZText(out, m.AvatarURL);
  if (m.UpdateFlag & consts::UpdateNickname) {
    for (std::uint16_t u : m.Nickname) {
      if (u == 0) break;
      PutLE(out, u, 2);
    }
  }
  PutLE(out, 0, 2);
  if (m.UpdateFlag & consts::UpdateAvatarHD) {
    out.insert(out.end(), m.AvatarURLHD.begin(),
               m.AvatarURLHD.begin() +
                   static_cast<long>(std::min(m.AvatarURLHD.find('\0'), m.AvatarURLHD.size())));
  }
  out.push_back(0);
  return out;
}

NicknameCheck checkSexAndNickname(thirdparty::Params& params, thirdparty::Result& result,
                                  std::uint32_t userID, const std::string& nickname,
                                  std::int64_t sex) {
  // 1. The channel's nickname, cleaned.
  std::string channelNick = utils::ReplaceBadWord(result.NickName);
  if (!channelNick.empty() && channelNick != "0") {
    channelNick = MaskPhoneNumbers(channelNick, result.OpenID);
  }
  result.NickName = channelNick;

  // 2. The channel's sex: 0 and 2 female, -1 unknown (the stored one), anything else male.
  std::int64_t channelSex = 1;
  if (result.Sex == 0 || result.Sex == 2) {
    channelSex = 0;
  } else if (result.Sex == -1) {
    channelSex = sex;
  }
  result.Sex = channelSex;

  // 3. By channel key.
  std::string type = params.Get("type");
  if (type == "ysdk") {
    bool replaced = !channelNick.empty() && channelNick != nickname;
    NicknameCheck r{replaced ? channelNick : nickname, channelNick.empty() ? sex : channelSex,
                    false};
    r.changed = replaced || (!channelNick.empty() && channelSex != sex);
    return r;
  }
  if (type == "miweb") return {nickname, channelSex, channelSex != sex};
  if (type == "wechat") {
    std::string nick = nickname;
    bool made = false;
    if (::utils::Atoi(params.Get("wechat_login_from")) == 2 && channelNick.empty() &&
        nickname.empty()) {
      nick = ::utils::FillTemplate("%s%d", configs::GetBrand().Pfx, userID);
      result.NickName = nick;
      made = true;
    }
    if (params.Get("code").empty()) return {nick, sex, made};
    if (!channelNick.empty() && channelNick != nick) return {channelNick, channelSex, true};
    return {nick, channelSex, channelSex != sex || made};
  }
  if (nickname.empty()) {
    std::string taken = utils::ReplaceBadWord(channelNick);
    log::Info("replace_empty_nickname", {{"nickname", taken}});
    return {taken, sex, !channelNick.empty()};
  }
  std::string cleaned = utils::ReplaceBadWord(nickname);
  if (cleaned != nickname) {
    log::Info("replace_existing_illegal_nickname",
              {{"old_illegal", nickname}, {"new_legal", cleaned}});
  }
  bool changed = cleaned != nickname;
  return {std::move(cleaned), sex, changed};
}

boost::asio::awaitable<AvatarCheck> checkAvatar(std::uint32_t userID, std::int32_t avatarID,
                                                std::string newAvatarURL,
                                                std::string oldAvatarURL) {
  if (newAvatarURL.size() < 4 || newAvatarURL.compare(0, 4, "http") != 0) co_return AvatarCheck{};
  const configs::EntityAliOss& alioss = configs::GetAliOss();
  std::string key = AvatarObjectKey(alioss.Document, userID, newAvatarURL);
  std::string rehosted = ::utils::FillTemplate("https://%v/%v", alioss.Domain, key);
  if (oldAvatarURL != rehosted) {
    AvatarFetchOptions fetchOptions = FetchOptions();
    auto body = co_await FetchAvatar(newAvatarURL, std::move(fetchOptions));
    if (!body) {
      co_return AvatarCheck{0, {}, {}, ::utils::Errorf("get error: %s", body.error().Text())};
    }
    const oss::Oss* store = oss::Obj();
    if (!store) {
      co_return AvatarCheck{0, {}, {}, ::utils::Error("put object error: no object store")};
    }
    std::vector<std::string> byExtension;  // the content type comes from ".jpg"
    auto put = co_await store->Putobject(key, std::move(*body), std::move(byExtension));
    if (!put) {
      co_return AvatarCheck{0, {}, {}, ::utils::Errorf("put object error: %s", put.error().Text())};
    }
    co_return AvatarCheck{-2, std::move(*put), avatarToHD(newAvatarURL), {}};
  }
  if (avatarID == -1) co_return AvatarCheck{-2, newAvatarURL, avatarToHD(newAvatarURL), {}};
  co_return AvatarCheck{};
}

boost::asio::awaitable<Profile> Update(thirdparty::Params& params, thirdparty::Result& result,
                                       std::uint32_t userID, std::string nickname, std::int64_t sex,
                                       std::int32_t avatarID, std::string avatarURL,
                                       std::string avatarURLHD) {
  co_return co_await UpdateVia(roundtrip::DefaultUpstream(), params, result, userID,
                               std::move(nickname), sex, avatarID, std::move(avatarURL),
                               std::move(avatarURLHD));
}

boost::asio::awaitable<Profile> UpdateVia(const roundtrip::Upstream& up, thirdparty::Params& params,
                                          thirdparty::Result& result, std::uint32_t userID,
                                          std::string nickname, std::int64_t sex,
                                          std::int32_t avatarID, std::string avatarURL,
                                          std::string avatarURLHD) {
  const pactline::UUID& guid = params.Node().GUID;
  MsgRouteUpdate m;
  m.UserID = userID;
  m.Sex = static_cast<std::uint8_t>(sex);

  NicknameCheck nick = checkSexAndNickname(params, result, userID, nickname, sex);
  if (nick.changed) {
    m.UpdateFlag |= consts::UpdateNickname;
    m.Nickname = utils::String2Uint16s(nick.nickname);
    m.Sex = static_cast<std::uint8_t>(nick.sex);
  }
  Profile unsent{nick.nickname, nick.sex, avatarURL, avatarURLHD};

  AvatarCheck avatar = co_await checkAvatar(userID, avatarID, result.AvatarURL, avatarURL);
  if (avatar.err) {
    log::Debug("[naud] check avatar failed",
               {{"rid", guid.Int()}, {"guid", guid.String()}, {"err", avatar.err}});
    avatar = AvatarCheck{-2, avatarURL, avatarToHD(result.AvatarURL), {}};
  }
  if (avatar.avatarID != 0) {
    m.AvatarID = avatar.avatarID;
    m.AvatarURL = std::move(avatar.avatarURL);
    m.AvatarURLHD = std::move(avatar.avatarURLHD);
    m.UpdateFlag |= consts::UpdateAvatar;
    if (avatar.avatarID == -2) m.UpdateFlag |= consts::UpdateAvatarHD;
  } else if (m.UpdateFlag == 0) {
    co_return unsent;
  } else {
    m.AvatarID = avatarID;
    m.AvatarURL = avatarURL;
    m.AvatarURLHD = avatarURLHD;
  }

  log::Info("update request", {{"rid", guid.Int()},
                               {"guid", guid.String()},
                               {"userID", m.UserID},
                               {"flag", m.UpdateFlag},
                               {"nickname", nick.nickname},
                               {"sex", m.Sex},
                               {"avatarID", m.AvatarID},
                               {"avatar", log::RedactURL(m.AvatarURL)},
                               {"avatarHD", log::RedactURL(m.AvatarURLHD)}});

  auto userServer = up.userServer();
  if (!userServer) {
    log::Error("update failed",
               {{"rid", guid.Int()}, {"guid", guid.String()}, {"err", "user-server is offline"}});
    co_return unsent;
  }
  std::vector<std::uint8_t> body = EncodeMsgRouteUpdate(m);
  ::utils::Error err;
  if (body.size() + pactline::HLMsg + pactline::HLMsgRoute > 0xFFFF) {
    // The length field has 16 bits: an oversized update is refused, never wrapped.
    err = ::utils::Error(pactline::kErrTooLarge);
  } else if (auto parent = up.parent(); !parent) {
    err = ::utils::Error(std::string(roundtrip::kErrNoParent));
  } else {
    pactline::Message msg(consts::MsgIDLoginUserUpdateAvatar);
    pactline::MsgBaseRoute route;  // all-zero GUID: the update belongs to no connection
    route.FromServer = static_cast<std::uint16_t>(up.loginServerID());
    route.ToServer = static_cast<std::uint16_t>(userServer->first);
    route.ServerType = static_cast<std::uint16_t>(userServer->second);
    msg.SetRoute(route);
    msg.SetBody(std::move(body));
    err = co_await parent->Send(std::move(msg));
  }
  if (err) {
    log::Error("update failed", {{"rid", guid.Int()}, {"guid", guid.String()}, {"err", err}});
    co_return unsent;
  }
  co_return Profile{nick.nickname, nick.sex, std::move(m.AvatarURL), std::move(m.AvatarURLHD)};
}

}  // namespace brisend::other
