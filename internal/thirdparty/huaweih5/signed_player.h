// The Huawei signed-player check that "huaweih5", "hwjos" and "hwquickgame" share: the
// signing map of the login's parameters, the RSA-signed form body posted to Huawei's
// player-signature service, the reading of its answer and the accounts it yields. The three
// channels differ only by the Variant row each passes in.
//
//   body = MapToRawStr(signing map) "&cpSign=" RawStrEscape(base64 RSA-SHA256 signature)
//   signing map = the login's parameters (first values) minus "type", "displayName"
//                 (and "rawdata", "udid"), then method, cpId and appId from the settings
//   answer: {"rtnCode": 0} passes; any other code, or no rtnCode at all, refuses
//
// Pure; any thread.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "internal/pkg/thirdparty/thirdparty.h"
#include "libs/utils/error.h"

namespace brisend::tp::huaweih5 {

// One game's settings (section key apps).
struct EntityApp {
  std::string AppID;   // app_id, sent as "appId"
  std::string CpID;    // cp_id, sent as "cpId"
  std::string PubKey;  // pub_key: bare base64 body of a PKIX public key (must parse)
  std::string PriKey;  // pri_key: bare base64 body of a PKCS#8 private key (secret)
};

// Where the three channels differ.
struct Variant {
  std::string_view key;          // the channel key, as error texts name it
  bool openIDShortcut = false;   // "openid" with a playerId logs in without a check
  bool dropRawdataUdid = false;  // "rawdata" and "udid" stay out of the signing map
  bool formContentType = false;  // the post carries Content-Type: form
  bool quickGame = false;        // "hwqg" accounts, open ID, avatar and the 8-byte nickname
  bool textAppKeys = false;      // apps keyed "appid-channelid" or "appid" (text), not by number
};

inline constexpr Variant kH5{"huaweih5", false, false, false, false, false};
inline constexpr Variant kJos{"hwjos", true, true, true, false, true};
inline constexpr Variant kQuickGame{"hwquickgame", true, true, true, true, false};

using SignMap = std::map<std::string, std::string>;

// The parameters to sign: every parameter with a value (its first), without the variant's
// left-out names, then "method", "cpId" and "appId" from the settings.
SignMap SigningMap(const thirdparty::Params& p, const EntityApp& app, std::string_view method,
                   const Variant& v);

// The form body: the signing string and the escaped signature. "sign err: ..." when a key of
// the game does not parse.
::utils::Result<std::string> RequestBody(const SignMap& m, const EntityApp& app);

// The body as error texts may show it: the names of its pairs, every value masked.
std::string BodyForLog(std::string_view body);

// Huawei's answer; Code stays empty when the answer has no "rtnCode".
struct CheckPlayerSignResult {
  std::optional<int64_t> Code;
};

// Reads the answer body: "unmarshal error: ..." when it is not a JSON object of that shape.
::utils::Result<CheckPlayerSignResult> ParseAnswer(std::string_view body);

// The refusal of an answer, or no error when rtnCode is 0. body is the form body sent,
// answer the text received.
::utils::Error JudgeAnswer(const CheckPlayerSignResult& r, const Variant& v, std::string_view body,
                           std::string_view answer);

// The first required parameter that is empty, as its refusal ("param(ts) is required").
::utils::Error CheckRequired(const thirdparty::Params& p);

// The account of a login by the open-ID shortcut ("hw" + playerId).
thirdparty::Result ShortcutResult(const thirdparty::Params& p, uint16_t userFrom);
// The account of a checked login.
thirdparty::Result CheckedResult(const thirdparty::Params& p, const Variant& v, uint16_t userFrom);

// The verifier of one of the three channels (types HuaweiH5, HuaweiJos, HuaweiQuickGame).
// The settings are written by Config at start and only read afterwards; Verify runs in many
// requests at once.
class SignedPlayer : public thirdparty::Thirdpartyer {
 public:
  explicit SignedPlayer(const Variant& v) : v_(v) {}
  ::utils::Error Config(std::string_view section) override;
  boost::asio::awaitable<thirdparty::VerifyOutcome> Verify(thirdparty::Params& params) override;

  std::string APIURL;                         // api_url
  std::string MethodCheckPlayerSign;          // method_check_player_sign
  std::map<uint32_t, EntityApp> Apps;         // apps of huaweih5 and hwquickgame
  std::map<std::string, EntityApp> TextApps;  // apps of hwjos

 private:
  const EntityApp* findGame(uint32_t appID, uint32_t channelID) const;
  boost::asio::awaitable<::utils::Error> checkSign(const thirdparty::Params& p) const;

  Variant v_;
};

}  // namespace brisend::tp::huaweih5
