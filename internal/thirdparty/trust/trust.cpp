#include "internal/thirdparty/trust/trust.h"

#include <array>
#include <memory>

#include "internal/thirdparty/frame/course.h"
#include "internal/thirdparty/frame/section.h"
#include "libs/utils/digest.h"
#include "libs/utils/gofmt.h"
#include "libs/utils/strings.h"

namespace brisend::tp::trust {

namespace {

using A = Member::Account;
using O = Member::OpenID;
using S = Member::Sex;

// These channels sign the player in on the client side (or in the channel's SDK inside the
// client); the login server trusts the identity the client presents and checks nothing
// with the channel. That is how these channels are meant to work, and it is kept.
constexpr std::array<Member, 10> kMembers{{
    {.key = "apple",
     .type = "Apple",
     .idParam = "uid",
     .idRefusal = "param(uid) is required",
     .account = A::Md5OfMd5,
     .openID = O::Md5OfIdentity,
     .sex = S::One,
     .nickParam = "nickname"},
    {.key = "bdmg",
     .type = "BaiduMiniGame",
     .idParam = "openid",
     .idRefusal = "param(openid) is required",
     .account = A::PrefixMd5,
     .prefix = "bm",
     .sex = S::GenderExactlyOne,
     .sexParam = "gender",
     .nickParam = "nickname",
     .avatarParam = "avatarurl"},
    {.key = "bilibili",
     .type = "BiliBili",
     .idParam = "openid",
     .idRefusal = "param(openid) is required",
     .account = A::Prefix,
     .prefix = "biligame",
     .openID = O::Identity,
     .sex = S::Zero,
     .nickParam = "username",
     .nickMaxBytes = 8,
     .hasSection = true},
    {.key = "facebook",
     .type = "Facebook",
     .idParam = "fid",
     .idRefusal = "params(fid) is required",
     .account = A::Prefix,
     .prefix = "fb-",
     .openID = O::Identity,
     .sex = S::One,
     .nickParam = "userName"},
    {.key = "huawei",
     .type = "Huawei",
     .idParam = "playerId",
     .idRefusal = "param(playerId) is required",
     .account = A::Prefix,
     .prefix = "hw",
     .openID = O::Identity,
     .sex = S::One,
     .nickParam = "displayName"},
    {.key = "hxds",
     .type = "Hxds",
     .idParam = "uid",
     .idRefusal = "param(uid) is required",
     .refuseZero = true,
     .account = A::Prefix,
     .prefix = "hxds",
     .openID = O::Identity,
     .sex = S::One,
     .nickParam = "uname"},
    {.key = "kuaigame",
     .type = "KuaiGame",
     .idParam = "userID",
     .idRefusal = "param(userID) is required",
     .account = A::Prefix,
     .prefix = "",
     .openID = O::Identity,
     .sex = S::Zero,
     .nickParam = "nickName",
     .nickFallback = false,
     .avatarParam = "avatarUrl"},
    {.key = "ttg",
     .type = "ToutiaoGame",
     .idParam = "open_id",
     .idRefusal = "param(open_id) is required",
     .tokenParam = "token",
     .account = A::PrefixMd5,
     .prefix = "ttg",
     .sex = S::Zero,
     .nickParam = "nick_name",
     .avatarParam = "avatar"},
    {.key = "vivoh5",
     .type = "VivoH5",
     .idParam = "openid",
     .idRefusal = "param(openid) is required",
     .account = A::PrefixMd5,
     .prefix = "vv",
     .openID = O::Md5OfIdentity,
     .sex = S::One,
     .nickParam = "nickname",
     .avatarParam = "avatar",
     .userFromName = "vivo"},
    {.key = "xd",
     .type = "Xd",
     .idParam = "xduid",
     .idRefusal = "param(xduid) is required",
     .account = A::PrefixMd5,
     .prefix = "xd",
     .sex = S::TwoIsFemale,
     .sexParam = "sex",
     .nickParam = "nick_name",
     .avatarParam = "avater_url"},
}};

std::string AccountName(const Member& m, const std::string& id) {
  if (m.account == A::Md5OfMd5) return utils::Md5Sum(utils::Md5Sum(id));
  std::string name(m.prefix);
  name.append(m.account == A::PrefixMd5 ? utils::Md5Sum(id) : id);
  return name;
}

int64_t SexOf(const Member& m, const thirdparty::Params& p) {
  switch (m.sex) {
    case S::One:
      return 1;
    case S::Zero:
      return 0;
    case S::GenderExactlyOne:
      return p.Get(m.sexParam) == "1" ? 1 : 0;
    case S::TwoIsFemale:
      return utils::Atoi(p.Get(m.sexParam)) == 2 ? 0 : 1;
  }
  return 1;
}

}  // namespace

const Member* Members() {
  return kMembers.data();
}
size_t MemberCount() {
  return kMembers.size();
}

utils::Error Verifier::Config(std::string_view section) {
  if (!m_.hasSection) return {};
  return DecodeSection(section, [&](Section& s) {
    s.Read("verify_url", verifyURL_);
    s.Map<uint32_t, BiliBiliApp>("apps", apps_, [](Section& a, BiliBiliApp& e) {
      a.Read("app_id", e.AppID);
      a.Read("merchant_id", e.MerchantID);
      a.Read("server_id", e.ServerID);
      a.Read("key", e.Key);
      a.Read("secret", e.Secret);
    });
  });
}

thirdparty::VerifyOutcome Verifier::Check(const thirdparty::Params& p) const {
  std::string id = p.Get(m_.idParam);
  if (id.empty()) return Refuse(utils::Error(std::string(m_.idRefusal)));
  if (!m_.tokenParam.empty() && p.Get(m_.tokenParam).empty())
    return Refuse(MissingParam(m_.tokenParam));
  if (m_.refuseZero && id == "0")
    return Refuse(utils::Errorf("illegal param(%s): %v", m_.idParam, id));

  thirdparty::Result r;
  r.UserName = AccountName(m_, id);
  switch (m_.openID) {
    case O::None:
      break;
    case O::Identity:
      r.OpenID = id;
      break;
    case O::Md5OfIdentity:
      r.OpenID = utils::Md5Sum(id);
      break;
  }
  r.Sex = SexOf(m_, p);
  std::string nick = p.Get(m_.nickParam);
  r.NickName = m_.nickFallback ? NickOr(nick, r.UserName) : nick;
  // Cut in bytes, also inside a multi-byte character.
  if (m_.nickMaxBytes > 0 && r.NickName.size() > m_.nickMaxBytes)
    r.NickName.resize(m_.nickMaxBytes);
  if (!m_.avatarParam.empty()) r.AvatarURL = p.Get(m_.avatarParam);
  if (!m_.userFromName.empty()) r.UserFrom = UserFromOf(m_.userFromName);
  return Accept(std::move(r));
}

boost::asio::awaitable<thirdparty::VerifyOutcome> Verifier::Verify(thirdparty::Params& p) {
  co_return Check(p);
}

void Register() {
  for (const Member& m : kMembers) thirdparty::Set(m.key, std::make_shared<Verifier>(m));
}

}  // namespace brisend::tp::trust
