// The configuration record, its accessors, and the start-up sequence.
#include "configs/configs.h"

#include <yaml-cpp/yaml.h>

#include <algorithm>
#include <charconv>
#include <mutex>
#include <nlohmann/json.hpp>

#include "configs/yaml_read.h"
#include "internal/pkg/log/log.h"
#include "libs/pactline/message.h"
#include "libs/utils/files.h"
#include "libs/utils/gofmt.h"

namespace brisend::configs {

namespace {

EnvOpt& opt() {
  static EnvOpt* o = new EnvOpt();  // never destroyed: read by tasks until the process ends
  return *o;
}

std::map<std::string, uint16_t, std::less<>>& userfromMap() {
  static auto* m = new std::map<std::string, uint16_t, std::less<>>();
  return *m;
}

// `risk_url` of the `wechat` section of "thirdparty.yaml" (empty: not set).
std::string& wechatRiskURL() {
  static auto* u = new std::string();
  return *u;
}

struct Callbacks {
  std::mutex mu;
  std::map<std::string, ConfigCallback, std::less<>> byKey;
};
Callbacks& configCallbackMap() {
  static auto* c = new Callbacks();
  return *c;
}

utils::Result<YAML::Node> LoadYAML(std::string_view text) {
  try {
    return YAML::Load(std::string(text));
  } catch (const YAML::Exception& e) {
    return utils::Error(std::string("yaml: ") + e.what());
  }
}

// --- JSON of the record for the start-up log line --------------------------------------

using Json = nlohmann::ordered_json;

template <class T>
Json ToJSON(const T& v);

template <class K>
std::string KeyText(const K& k) {
  if constexpr (std::is_same_v<K, std::string>)
    return k;
  else
    return std::to_string(k);
}

template <class T>
Json ToJSON(const T& v) {
  if constexpr (std::is_same_v<T, std::string> || std::is_arithmetic_v<T>) {
    return Json(v);
  } else if constexpr (yamlread::IsOptional<T>::value) {
    return v ? ToJSON(*v) : Json(nullptr);
  } else if constexpr (fields::Record<T>) {
    Json o = Json::object();
    fields::Each(
        const_cast<T&>(v), [&](const char*, const char* name, auto& field, fields::Flag flag) {
          if (flag == fields::kSecret) return;
          if constexpr (std::is_same_v<std::remove_cvref_t<decltype(field)>, std::string>) {
            if (flag == fields::kURL) {
              o[name] = log::RedactURL(field);
              return;
            }
          }
          o[name] = ToJSON(field);
        });
    return o;
  } else if constexpr (requires { v.begin()->first; }) {
    Json o = Json::object();
    for (const auto& [k, e] : v) o[KeyText(k)] = ToJSON(e);
    return o;
  } else {
    Json a = Json::array();
    for (const auto& e : v) a.push_back(ToJSON(e));
    return a;
  }
}

}  // namespace

// --- reading ---------------------------------------------------------------------------

utils::Result<EnvOpt> ParseEnvOpt(std::string_view yamlText) {
  auto root = LoadYAML(yamlText);
  if (!root) return root.error();
  EnvOpt out;
  const YAML::Node& n = *root;
  if (n.IsNull() || !n.IsDefined()) return out;
  if (!n.IsMap()) return utils::Error("yaml: the top level is not a mapping");
  yamlread::Ctx ctx;
  try {
    yamlread::Read(n, "", out, ctx);
  } catch (const YAML::Exception& e) {
    return utils::Error(std::string("yaml: ") + e.what());
  }
  if (ctx.err) return ctx.err.Wrap("yaml");
  return out;
}

utils::Error CheckRequiredSections(const EnvOpt& o) {
  struct Req {
    const char* key;
    bool present;
  } reqs[] = {
      {"log", o.LogOpt.has_value()},
      {"center", o.Center.has_value()},
      {"wechat_app_info_redis", o.WechatAppInfoRedisOpt.has_value()},
      {"business_redis", o.BusinessRedisOpt.has_value()},
      {"hall", o.Hall.has_value()},
      {"alioss", o.AliOss.has_value()},
      {"orvex", o.Orvex.has_value()},
      {"circuitbreaker", o.CircuitBreakerOpt.has_value()},
      {"prometheus", o.PrometheusOpt.has_value()},
      {"brand", o.Brand.has_value()},
  };
  for (const Req& r : reqs)
    if (!r.present) return utils::Error(std::string("missing required config section: ") + r.key);
  return {};
}

std::string LogJSON(const EnvOpt& o) {
  return ToJSON(o).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

utils::Error CheckPackMix(const configs::PackMix& mix) {
  if (mix.Encode.size() != kPackMixSize || mix.Decode.size() != kPackMixSize)
    return utils::Errorf(
        "invalid pack_mix configs, both encode and decode table must be of %d bytes", kPackMixSize);
  // Unpacking applies the complement of the decode entry, so decode must undo encode.
  for (size_t x = 0; x < kPackMixSize; ++x) {
    if (static_cast<uint8_t>(~mix.Decode[mix.Encode[x]]) != x)
      return utils::Error("invalid pack_mix configs, decode table does not invert encode table");
  }
  return {};
}

void SetEnvOpt(EnvOpt o) {
  opt() = std::move(o);
}
const EnvOpt& GetEnvOpt() {
  return opt();
}

// --- channel sections ------------------------------------------------------------------

void AddConfigCallback(std::string_view channelKey, ConfigCallback parser) {
  auto& c = configCallbackMap();
  std::lock_guard<std::mutex> g(c.mu);
  c.byKey.insert_or_assign(std::string(channelKey), std::move(parser));
}

std::vector<std::string> ConfigCallbackKeys() {
  auto& c = configCallbackMap();
  std::lock_guard<std::mutex> g(c.mu);
  std::vector<std::string> keys;
  for (const auto& [k, v] : c.byKey) keys.push_back(k);
  return keys;
}

utils::Error InitThirdPartyText(std::string_view yamlText) {
  auto root = LoadYAML(yamlText);
  if (!root) return root.error();
  const YAML::Node& n = *root;
  if (n.IsDefined() && !n.IsNull() && !n.IsMap())
    return utils::Error("yaml: the top level is not a mapping");

  std::map<std::string, uint16_t, std::less<>> codes;
  if (n.IsMap()) {
    yamlread::Ctx ctx;
    std::map<std::string, uint16_t> read;
    try {
      yamlread::Read(n["userfrom"], "userfrom", read, ctx);
    } catch (const YAML::Exception& e) {
      return utils::Error(std::string("yaml: ") + e.what());
    }
    if (ctx.err) return ctx.err.Wrap("yaml");
    codes.insert(read.begin(), read.end());
  }
  std::string riskURL;
  const YAML::Node wechat = n.IsMap() ? n["wechat"] : YAML::Node();
  if (wechat.IsDefined() && wechat.IsMap()) {
    yamlread::Ctx ctx;
    try {
      yamlread::Read(wechat["risk_url"], "wechat.risk_url", riskURL, ctx);
    } catch (const YAML::Exception& e) {
      return utils::Error(std::string("yaml: ") + e.what());
    }
    if (ctx.err) return ctx.err.Wrap("yaml");
  }
  userfromMap() = std::move(codes);
  wechatRiskURL() = std::move(riskURL);

  log::Info("init_third_party start");
  if (!n.IsMap()) return {};

  std::map<std::string, ConfigCallback, std::less<>> callbacks;
  {
    auto& c = configCallbackMap();
    std::lock_guard<std::mutex> g(c.mu);
    callbacks = c.byKey;
  }
  for (auto it = n.begin(); it != n.end(); ++it) {
    if (!it->first.IsScalar()) continue;
    const std::string key = it->first.Scalar();
    auto cb = callbacks.find(key);
    if (cb == callbacks.end() || !cb->second) continue;
    std::string section;
    try {
      YAML::Emitter e;
      e << it->second;
      if (!e.good()) throw YAML::Exception(YAML::Mark::null_mark(), e.GetLastError());
      section = e.c_str();
    } catch (const std::exception& e) {
      log::Error("init_third_party error yaml marshal",
                 {{"key", key}, {"error", std::string_view(e.what())}});
      continue;
    }
    utils::Error err;
    try {
      err = cb->second(section);
    } catch (const std::exception& e) {
      err = utils::Error(std::string("parser fault: ") + e.what());
    } catch (...) {
      err = utils::Error("parser fault");
    }
    if (err) {
      log::Error("init_third_party error config", {{"key", key}, {"error", err}});
    } else {
      log::Info("init_third_party one success", {{"key", key}});
    }
  }
  return {};
}

utils::Error InitThirdPartyFile(std::string_view name) {
  return InitThirdPartyText(utils::ReadConfFile(name));
}
utils::Error InitThirdParty() {
  return InitThirdPartyFile(kThirdPartyFile);
}

// --- start-up --------------------------------------------------------------------------

utils::Error InitFiles(std::string_view serviceFile, std::string_view thirdPartyFile) {
  const std::string text = utils::ReadConfFile(serviceFile);
  if (text.empty()) return utils::Errorf("config file %s is missing or empty", serviceFile);
  auto parsed = ParseEnvOpt(text);
  if (!parsed) return parsed.error().Wrap(serviceFile);
  if (utils::Error e = CheckRequiredSections(*parsed)) return e;
  if (utils::Error e = CheckHallIDs(*parsed)) return e;
  SetEnvOpt(std::move(parsed).value());
  const EnvOpt& o = opt();

  if (utils::Error e = log::Init(o.LogOpt->File, o.LogOpt->Level)) return e;
  log::SInfof("load config: %v", LogJSON(o));

  if (utils::Error e = InitThirdPartyFile(thirdPartyFile)) return e.Wrap(thirdPartyFile);
  if (utils::Error e = InitCircuitbreakers()) return e;

  if (o.PackMix) {
    if (utils::Error e = CheckPackMix(*o.PackMix)) return e;
    if (utils::Error e = pactline::SetPackMix(o.PackMix->Encode, o.PackMix->Decode)) return e;
    log::Info("pack_mix updated");
  }
  return {};
}

utils::Error Init() {
  return InitFiles(kServiceFile, kThirdPartyFile);
}

// --- accessors -------------------------------------------------------------------------

uint16_t GetUserFrom(std::string_view channelKey) {
  const auto& m = userfromMap();
  auto it = m.find(channelKey);
  return it == m.end() ? 0 : it->second;
}

std::string GetWechatRiskURL() {
  const std::string& u = wechatRiskURL();
  return u.empty() ? std::string(kWechatAPIBase) : u;
}

bool IsAllowGuestLogin(uint32_t appID) {
  const auto& list = opt().AllowGuestLogin;
  if (list.empty() || list[0] == 0) return true;
  if (list[0] == -1) return false;
  for (int32_t id : list)
    if (static_cast<uint32_t>(id) == appID) return true;
  return false;
}

bool IsRegGiveDisabled(std::string_view appChannel) {
  const auto& rg = opt().RegGive;
  if (!rg) return false;
  for (const auto& d : rg->Disable)
    if (d == appChannel) return true;
  return false;
}

namespace {
// Decimal integer with an optional sign; 0 for anything else.
int64_t DecimalOrZero(std::string_view s) {
  if (!s.empty() && s[0] == '+') s.remove_prefix(1);
  int64_t v = 0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || p != s.data() + s.size()) return 0;
  return v;
}
}  // namespace

namespace {
// The IDs one entry of hall.ids names, from..to inclusive (none when from > to): a decimal ID,
// or a range "a-b" of two positive decimals, cut at the largest 32-bit ID.
struct HallIDRange {
  int64_t from = 1, to = 0;
  int64_t Count() const { return to >= from ? to - from + 1 : 0; }
};
HallIDRange HallEntry(std::string_view entry) {
  std::vector<std::string_view> parts;
  std::string_view rest = entry;
  for (;;) {
    size_t dash = rest.find('-');
    parts.push_back(rest.substr(0, dash));
    if (dash == std::string_view::npos) break;
    rest.remove_prefix(dash + 1);
  }
  HallIDRange r;
  if (parts.size() == 2) {
    const int64_t a = DecimalOrZero(parts[0]), b = DecimalOrZero(parts[1]);
    if (a > 0 && b > 0) r = {a, std::min(b, int64_t{UINT32_MAX})};
  } else {
    const int64_t v = DecimalOrZero(entry);
    if (v > 0 && v <= int64_t{UINT32_MAX}) r = {v, v};
  }
  return r;
}
}  // namespace

utils::Error CheckHallIDs(const EnvOpt& o) {
  if (!o.Hall) return {};
  for (size_t i = 0; i < o.Hall->IDs.size(); ++i) {
    const std::string& entry = o.Hall->IDs[i];
    if (HallEntry(entry).Count() > kMaxHallIDsPerEntry) {
      return utils::Error("hall.ids[" + std::to_string(i) + "]: range \"" + entry +
                          "\" names more than " + std::to_string(kMaxHallIDsPerEntry) + " IDs");
    }
  }
  return {};
}

std::vector<uint32_t> GetHallList() {
  std::vector<uint32_t> out;
  if (!opt().Hall) return out;
  for (const std::string& entry : opt().Hall->IDs) {
    const HallIDRange r = HallEntry(entry);
    for (int64_t v = r.from; v <= r.to; ++v) out.push_back(static_cast<uint32_t>(v));
  }
  return out;
}

uint16_t GetTCPListenPort() {
  return opt().TCPPort;
}
uint16_t GetWsListenPort() {
  return opt().WsPort;
}
int64_t GetTimeout() {
  return opt().Timeout;
}
const std::string& GetLocalGateway() {
  return opt().LocalGateway;
}
const std::string& GetLocalLocalName() {
  return opt().LocalName;
}
bool GetSkipUsernameRegBWC() {
  return opt().SkipUsernameRegBWC;
}
const std::vector<std::string>& GetAvatarAllowHosts() {
  return opt().AvatarAllowHosts;
}

namespace {
template <class T>
const T& OrEmpty(const std::optional<T>& v) {
  static const T empty{};
  return v ? *v : empty;
}
}  // namespace

const EntityBrand& GetBrand() {
  return OrEmpty(opt().Brand);
}
const EntityCenter& GetCenter() {
  return OrEmpty(opt().Center);
}
const EntityHall& GetHall() {
  return OrEmpty(opt().Hall);
}
const EntityAliOss& GetAliOss() {
  return OrEmpty(opt().AliOss);
}
const EntitySMS* GetSMSOpt() {
  return opt().SMSOpt ? &*opt().SMSOpt : nullptr;
}
const EntityRegGive* GetRegGive() {
  return opt().RegGive ? &*opt().RegGive : nullptr;
}
const std::map<uint32_t, bool>& GetTPRegBlockChanns() {
  return opt().TPRegBlockChanns;
}
const std::map<std::string, int64_t>& GetKQTestUser() {
  return opt().KQTestUser;
}

KQTestHall GetKQTestHall() {
  return {GetHall().KQTestIP, GetHall().KQTestPort};
}
MiniGameDomains GetMiniGameDomains() {
  return GetHall().MiniGameDomains;
}

std::string GetIPGroupURL(uint32_t loginServerID) {
  return utils::FillTemplate(GetHall().IPGroupURL, loginServerID);
}

std::string GetVGameAgent(uint32_t appID) {
  const auto& m = GetHall().MiniGameAgent;
  if (auto it = m.find(appID); it != m.end()) return it->second;
  if (auto it = m.find(0); it != m.end()) return it->second;
  return {};
}

}  // namespace brisend::configs
