// Mini-game hall addresses.
#include "api/helper/helper.h"

#include <re2/re2.h>

#include <memory>
#include <mutex>

#include "configs/configs.h"
#include "internal/pkg/log/log.h"
#include "libs/pactline/des.h"
#include "libs/utils/gofmt.h"

namespace brisend::helper {
namespace {

struct Settings {
  configs::MiniGameDomains domains;
  std::unique_ptr<RE2> accelerate;  // null when the pattern is empty or does not compile
  bool use_agent_table = false;     // tests: agents from `agent`, not from configs
  std::map<std::uint32_t, std::string> agent;
};

std::once_flag g_once;
std::shared_ptr<const Settings> g_settings;
std::mutex g_mu;  // guards g_settings for the test hook; readers copy the pointer

std::shared_ptr<Settings> Build(const configs::MiniGameDomains& d) {
  auto s = std::make_shared<Settings>();
  s->domains = d;
  if (!d.LoginAccelerateDomainSuffix.empty()) {
    RE2::Options opt;
    opt.set_log_errors(false);
    auto re = std::make_unique<RE2>(d.LoginAccelerateDomainSuffix, opt);
    if (re->ok()) {
      s->accelerate = std::move(re);
    } else {
      // A bad pattern never faults a login: the accelerate rule just never applies.
      log::SErrorf("invalid login_accelerate_domain_suffix %q: %s", d.LoginAccelerateDomainSuffix,
                   re->error());
    }
  }
  return s;
}

const RE2& LoginDomainRegexp() {
  static const RE2 re("l-(.*)\\d\\.");
  return re;
}

std::shared_ptr<const Settings> Current() {
  std::call_once(g_once, InitMiniGameDomainConfig);
  std::lock_guard lk(g_mu);
  return g_settings;
}

std::string Agent(const Settings& s, std::uint32_t appid) {
  if (!s.use_agent_table) return configs::GetVGameAgent(appid);
  if (auto it = s.agent.find(appid); it != s.agent.end()) return it->second;
  if (auto it = s.agent.find(0); it != s.agent.end()) return it->second;
  return {};
}

}  // namespace

void InitMiniGameDomainConfig() {
  auto s = Build(configs::GetMiniGameDomains());
  std::lock_guard lk(g_mu);
  if (!g_settings) g_settings = std::move(s);
}

void SetMiniGameDomainsForTest(const configs::MiniGameDomains& d,
                               std::map<std::uint32_t, std::string> agent) {
  std::call_once(g_once, [] {});
  auto s = Build(d);
  s->use_agent_table = true;
  s->agent = std::move(agent);
  std::lock_guard lk(g_mu);
  g_settings = std::move(s);
}

std::vector<std::string> GetMiniGameHallAddrs(const server::NodeContext& node, std::string_view ip,
                                              std::uint16_t port, std::uint32_t appid) {
  auto s = Current();
  std::string plain = std::to_string(port) + "|" + std::string(ip);
  std::string token = pactline::Encode2(std::span<const std::uint8_t>(
      reinterpret_cast<const std::uint8_t*>(plain.data()), plain.size()));
  std::vector<std::string> out;
  const auto& d = s->domains;
  std::string group;
  std::string g1, g2;
  if (!d.FixedDomain.empty()) {
    out.push_back(d.FixedDomain + "/" + token);
  } else if (!RE2::PartialMatch(node.Host, LoginDomainRegexp(), &group)) {
    out.push_back(Agent(*s, appid) + "/" + token);
  } else if (s->accelerate && s->accelerate->NumberOfCapturingGroups() == 2 &&
             RE2::PartialMatch(node.Host, *s->accelerate, &g1, &g2)) {
    out.push_back(utils::FillTemplate(d.HallAccelerateDomainTemplate, g1, g2) + "/" + token);
  } else if (!d.CandidatesTemplate.empty()) {
    for (const auto& t : d.CandidatesTemplate)
      out.push_back(utils::FillTemplate(t, group) + "/" + token);
  } else {
    out.push_back(Agent(*s, appid) + "/" + token);
  }
  if (!log::DebugEnabled()) return out;
  std::string proxies = "[";
  for (std::size_t i = 0; i < out.size(); ++i) proxies += (i ? "," : "") + ("\"" + out[i] + "\"");
  proxies += "]";
  log::Debug("GetMiniGameHallAddrs", {{"rid", node.GUID.Int()},
                                      {"guid", node.GUID.String()},
                                      {"ip", std::string(ip)},
                                      {"port", port},
                                      {"appid", appid},
                                      {"host", node.Host},
                                      {"proxies", proxies}});
  return out;
}

}  // namespace brisend::helper
