// Process configuration: reading "brisend.yaml" and "thirdparty.yaml", the read-only accessors,
// and the start-up sequence that installs the logger, the channel sections, the circuit
// breakers and the packing tables.
//
// Thread rules: Init (and the Set*/InitFiles helpers) run once in the start-up task before any
// other task exists; every accessor may then be called from any thread without locks.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "configs/env_opt.h"
#include "libs/utils/error.h"

namespace brisend::configs {

inline constexpr std::string_view kServiceFile = "brisend.yaml";
inline constexpr std::string_view kThirdPartyFile = "thirdparty.yaml";
inline constexpr std::string_view kCoreBreakerResource = "corecb";
inline constexpr size_t kPackMixSize = 256;

// A channel's section parser: gets the channel's section of "thirdparty.yaml" freshly written
// as YAML text and returns an error when it cannot use it.
using ConfigCallback = std::function<utils::Error(std::string_view section)>;

// Reads both files beside the executable, starts the logger, logs the configuration, hands
// the channel sections to their parsers, sets up the circuit breakers and installs pack_mix.
utils::Error Init();
// The same with other file names (absolute names are used as given; tests use this).
utils::Error InitFiles(std::string_view serviceFile, std::string_view thirdPartyFile);

// Reads "thirdparty.yaml" into the user-from table and calls each channel's parser with its
// section. Called by Init only.
utils::Error InitThirdParty();
utils::Error InitThirdPartyFile(std::string_view name);
// The same on text already read (empty text: no user-from codes and no sections).
utils::Error InitThirdPartyText(std::string_view yamlText);

// Loads the breaker rules for "corecb" and every channel key with a parser. Called by Init.
utils::Error InitCircuitbreakers();

// Enters a channel's section parser; a later entry for the same key replaces the earlier one.
// Called during process registration, before Init.
void AddConfigCallback(std::string_view channelKey, ConfigCallback parser);
// The channel keys that have a parser, sorted.
std::vector<std::string> ConfigCallbackKeys();

// Strict reading of "brisend.yaml" text: a value of the wrong type or outside its field's
// width fails with the key's path named; unknown keys are ignored. Checks no section presence.
utils::Result<EnvOpt> ParseEnvOpt(std::string_view yamlText);
// The first required section that is absent, as an error naming it.
utils::Error CheckRequiredSections(const EnvOpt& opt);
// Most IDs one entry of hall.ids may name; a larger range is refused at start (each ID is
// expanded into the hall directory).
inline constexpr int64_t kMaxHallIDsPerEntry = 65536;
// Refuses a hall.ids range that names more than kMaxHallIDsPerEntry IDs, naming the key.
utils::Error CheckHallIDs(const EnvOpt& opt);
// The record as JSON (field names as keys) with every password and secret and both pack_mix
// tables left out: what "load config: %v" logs.
std::string LogJSON(const EnvOpt& opt);
// Validates pack_mix (256 entries each, decode inverting encode).
utils::Error CheckPackMix(const configs::PackMix& mix);

// Installs a record as the process configuration without the rest of Init (Init uses it;
// tests of other packages use it to stand up a configuration).
void SetEnvOpt(EnvOpt opt);
// The whole record, for the fields read directly (run_mode, version, mysql, kafka, ...).
const EnvOpt& GetEnvOpt();

// User-from code of a channel key from the "userfrom" table; 0 when absent.
uint16_t GetUserFrom(std::string_view channelKey);
// Base address of WeChat's user-risk lookup: `risk_url` of the `wechat` section of
// "thirdparty.yaml", else WeChat's public API server.
inline constexpr std::string_view kWechatAPIBase = "https://api.weixin.qq.com";
std::string GetWechatRiskURL();
// Whether guest roles may be allocated for the application.
bool IsAllowGuestLogin(uint32_t appID);
// Whether "appid_channelid" is listed in reg_give.disabled.
bool IsRegGiveDisabled(std::string_view appChannel);
// Mini-game hall IDs expanded from hall.ids ("n" or "a-b"), in list order, duplicates kept.
std::vector<uint32_t> GetHallList();

uint16_t GetTCPListenPort();
uint16_t GetWsListenPort();
int64_t GetTimeout();
const std::string& GetLocalGateway();
const std::string& GetLocalLocalName();
bool GetSkipUsernameRegBWC();
// Hosts whose avatar addresses are fetched without the public-address check (tests).
const std::vector<std::string>& GetAvatarAllowHosts();

// Required sections: an empty record when not configured (Init refuses that case).
const EntityBrand& GetBrand();
const EntityCenter& GetCenter();
const EntityHall& GetHall();
const EntityAliOss& GetAliOss();
// Optional sections: nullptr when absent.
const EntitySMS* GetSMSOpt();
const EntityRegGive* GetRegGive();

const std::map<uint32_t, bool>& GetTPRegBlockChanns();
const std::map<std::string, int64_t>& GetKQTestUser();

struct KQTestHall {
  std::string IP;
  uint16_t Port = 0;
};
KQTestHall GetKQTestHall();
MiniGameDomains GetMiniGameDomains();
// ip_group_url with the login-server ID substituted for its placeholder (%d, %v or %s); the
// configured text is never used as a format.
std::string GetIPGroupURL(uint32_t loginServerID);
// mini_game_agent entry of the application, else that of 0, else empty text.
std::string GetVGameAgent(uint32_t appID);

}  // namespace brisend::configs
