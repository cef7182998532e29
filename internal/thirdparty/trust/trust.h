// The trust family: ten channel keys whose verifiers take the player's identity as the
// client sends it and ask no channel server. They differ only by the table in trust.cpp.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <string_view>

#include "internal/pkg/thirdparty/thirdparty.h"

namespace brisend::tp::trust {

// One member of the family: where the identity and the profile are read and how the
// account name is derived.
struct Member {
  enum class Account { Md5OfMd5, PrefixMd5, Prefix };
  enum class OpenID { None, Identity, Md5OfIdentity };
  enum class Sex { One, Zero, GenderExactlyOne, TwoIsFemale };

  std::string_view key;
  std::string_view type;
  std::string_view idParam;
  std::string_view idRefusal;
  std::string_view tokenParam;  // also required when not empty (ttg)
  bool refuseZero = false;      // an identity of exactly "0" is refused (hxds)
  Account account = Account::Prefix;
  std::string_view prefix;
  OpenID openID = OpenID::None;
  Sex sex = Sex::One;
  std::string_view sexParam;  // read by GenderExactlyOne and TwoIsFemale
  std::string_view nickParam;
  bool nickFallback = true;       // an empty nickname becomes the account name
  size_t nickMaxBytes = 0;        // 0: no cut
  std::string_view avatarParam;   // "" : AvatarURL not set
  std::string_view userFromName;  // "" : UserFrom left 0 (the key's own code)
  bool hasSection = false;        // decodes its section (bilibili)
};

// The rows, one per key.
const Member* Members();
size_t MemberCount();

// Settings of the "bilibili" section: decoded and kept, not used by the verification.
struct BiliBiliApp {
  int32_t AppID = 0;       // app_id
  int32_t MerchantID = 0;  // merchant_id
  int32_t ServerID = 0;    // server_id
  std::string Key;         // key
  std::string Secret;      // secret
};

class Verifier final : public thirdparty::Thirdpartyer {
 public:
  explicit Verifier(const Member& m) : m_(m) {}
  utils::Error Config(std::string_view section) override;
  boost::asio::awaitable<thirdparty::VerifyOutcome> Verify(thirdparty::Params& p) override;
  // The verification itself; it never waits.
  thirdparty::VerifyOutcome Check(const thirdparty::Params& p) const;

  const Member& Row() const { return m_; }
  const std::string& VerifyURL() const { return verifyURL_; }
  const std::map<uint32_t, BiliBiliApp>& Apps() const { return apps_; }

 private:
  const Member& m_;
  std::string verifyURL_;
  std::map<uint32_t, BiliBiliApp> apps_;
};

// Enters every member under its key.
void Register();

}  // namespace brisend::tp::trust
