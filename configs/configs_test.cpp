#include "configs/configs.h"

#include <gtest/gtest.h>
#include <yaml-cpp/yaml.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <regex>
#include <sstream>

#include "internal/pkg/circuitbreaker/circuitbreaker.h"
#include "internal/pkg/log/log.h"
#include "libs/pactline/message.h"

namespace configs = brisend::configs;
namespace fs = std::filesystem;

namespace {

// Every section, with marker values in every secret field.
const char* kFull = R"Y(
run_mode: prod
tcp_port: 8001
ws_port: 8002
timeout: 30
version: 4294967295
deploy_type: 1
skip_username_reg_bwc: true
open_cmdline: false
max_concurrent_request: -7
local_gateway: 127.0.0.1:9000
local_name: login-1
unknown_key: {a: 1}
brand: {id: 3, tag: t, name: n, domain: d, tel: "123", client: 65535, pfx: px}
center: {ip: 10.0.0.1, port: 7000, timeout: 5, password: SECRET-center}
wechat_app_info_redis: {addr: "127.0.0.1:6379", password: SECRET-redis1, db: 2, pool_size: 10, pool_timeout: 3}
business_redis: {addr: "127.0.0.1:6380", password: SECRET-redis2, db: 0}
mysql: {host: db, port: 3306, user: u, password: SECRET-mysql, schema: s, maxidleconn: 2, maxopenconn: 4, connmaxlifetime: 1h30m, connmaxidletime: 90s}
kafka: {topic: ev, group: g, brokers: [a:9092, b:9092]}
reg_give: {ext: {1001: 5, 1002: -1}, disabled: [1_2, 3_4]}
sms: {expire: 300, interval: 60, daily_limit: 10, ten_min_limit: 3}
hall:
  ip: 1.2.3.4
  port: [80, 443]
  inner_ip: 10.1.1.1
  inner_port: [8080]
  ids: ["3", "7-9", "x", "5-2", "1-2-3", "4"]
  ip_group_url: "http://ipg/%d/groups"
  mini_game_domains:
    fixed_domain: ""
    login_accelerate_domain_suffix: "l-(.*)\\.(x)"
    hall_accelerate_domain_template: "%s.%s.example"
    candidates_template: ["a.%s", "b.%s"]
  mini_game_agent: {0: agent0.example, 7: agent7.example}
  kq_test_ip: 9.9.9.9
  kq_test_port: 9999
alioss: {bucket: b, access_key: AK, access_secret: SECRET-oss, domain: o.example, document: docs}
orvex: {nacos_namespaceid: ns, nacos_ip: 127.0.0.1, nacos_port: 8848, app_name: app}
log: {file: "", level: info}
circuitbreaker: {retry_timeout: 3000, min_request_account: 10, stat_interval: 1000, max_slow_request_ratio: 0.5, max_allow_rt: 200, max_error_ratio: 0.2}
prometheus: {open: true, namespace: login, subsystem: svr-01_a}
allow_guest_login: [5, -1]
dictionary_url: "https://user:SECRET-url@dict/words.txt?token=SECRET-token"
alidayu: {key: k, secret: SECRET-alidayu, product: p, template: SMS_1, sign: sg, endpoint: "http://gw/r"}
kq_test_user: {"100": 1, "200": 0}
tp_reg_block_channs: {5: true, 6: false}
tp_update_profile_block_channs: {9: true}
reg_block_ips: {blocked_until: {16909060: 1700000000}, max_reg_count_per_ip_day: 3}
channel_acc_merge: {channels: {12: {reserved_userfrom: 77, channel_acc_username_field: uname}}}
)Y";

const char* kRequired[] = {"log",    "center", "wechat_app_info_redis", "business_redis", "hall",
                           "alioss", "orvex",  "circuitbreaker",        "prometheus",     "brand"};

std::string MinimalYAML() {
  std::string s;
  for (const char* k : kRequired) s += std::string(k) + ": {}\n";
  // "log: {}" gives an empty level, which the logger takes as info.
  return s;
}

std::string Identity256Pack() {  // a valid pair: encode = identity, decode = complement
  std::string enc = "[", dec = "[";
  for (int i = 0; i < 256; ++i) {
    enc += std::to_string(i) + (i < 255 ? "," : "]");
    dec += std::to_string(255 - i) + (i < 255 ? "," : "]");
  }
  return "pack_mix: {encode: " + enc + ", decode: " + dec + "}\n";
}

struct TempDir {
  fs::path path;
  TempDir() {
    char tmpl[] = "/tmp/configs_test_XXXXXX";
    path = ::mkdtemp(tmpl);
  }
  ~TempDir() {
    std::error_code ec;
    fs::remove_all(path, ec);
  }
  std::string Write(const std::string& name, const std::string& text) const {
    std::ofstream(path / name) << text;
    return (path / name).string();
  }
};

std::string ReadAll(const fs::path& p) {
  std::ifstream in(p);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

TEST(ConfigsParse, ReadsEverySection) {
  auto r = configs::ParseEnvOpt(kFull);
  ASSERT_TRUE(r) << r.error().Text();
  const configs::EnvOpt& o = *r;
  EXPECT_EQ(o.RunMode, "prod");
  EXPECT_EQ(o.TCPPort, 8001);
  EXPECT_EQ(o.Version, 4294967295u);
  EXPECT_EQ(o.MaxConcurrentRequest, -7);
  EXPECT_TRUE(o.SkipUsernameRegBWC);
  ASSERT_TRUE(o.Brand && o.Center && o.Hall && o.MysqlOpt && o.KafkaOpt && o.RegGive && o.SMSOpt &&
              o.AlidayuOpt);
  EXPECT_EQ(o.Brand->Tel, "123");
  EXPECT_EQ(o.AlidayuOpt->Endpoint, "http://gw/r");
  EXPECT_EQ(o.Brand->Client, 65535);
  EXPECT_EQ(o.Center->Password, "SECRET-center");
  EXPECT_EQ(o.WechatAppInfoRedisOpt->Pass, "SECRET-redis1");
  EXPECT_EQ(o.BusinessRedisOpt->PoolSize, 0);
  EXPECT_EQ(o.MysqlOpt->ConnMaxLifetime, "1h30m");
  EXPECT_EQ(o.KafkaOpt->Brokers, (std::vector<std::string>{"a:9092", "b:9092"}));
  EXPECT_EQ(o.RegGive->Ext.at(1002), -1);
  EXPECT_EQ(o.Hall->OuterPort, (std::vector<uint16_t>{80, 443}));
  EXPECT_EQ(o.Hall->MiniGameDomains.CandidatesTemplate.size(), 2u);
  EXPECT_EQ(o.Hall->MiniGameAgent.at(7), "agent7.example");
  EXPECT_EQ(o.Orvex->Port, 8848);
  EXPECT_DOUBLE_EQ(o.CircuitBreakerOpt->MaxErrorRatio, 0.2);
  EXPECT_EQ(o.PrometheusOpt->Subsystem, "svr-01_a");
  EXPECT_EQ(o.AllowGuestLogin, (std::vector<int32_t>{5, -1}));
  EXPECT_EQ(o.DictionaryURL, "https://user:SECRET-url@dict/words.txt?token=SECRET-token");
  EXPECT_EQ(o.KQTestUser.size(), 2u);
  EXPECT_TRUE(o.TPRegBlockChanns.at(5));
  EXPECT_EQ(o.RegBlockIPs.BlockedUntil.at(16909060), 1700000000);
  EXPECT_EQ(o.ChannelAccMerge.Channels.at(12).ReservedUserfrom, 77);
  EXPECT_EQ(o.ChannelAccMerge.Channels.at(12).ChannelAccUsernameFiled, "uname");
  EXPECT_FALSE(o.PackMix);
  EXPECT_FALSE(configs::CheckRequiredSections(o));
}

TEST(ConfigsParse, StrictTypesAndWidthsNameTheKey) {
  struct Case {
    const char* yaml;
    const char* key;  // nullptr: accepted
  } cases[] = {
      {"tcp_port: 65536", "tcp_port"},
      {"tcp_port: -1", "tcp_port"},
      {"tcp_port: abc", "tcp_port"},
      {"tcp_port: 1.5", "tcp_port"},
      {"tcp_port: '80'", "tcp_port"},
      {"tcp_port: [1]", "tcp_port"},
      {"version: 4294967296", "version"},
      {"timeout: 9223372036854775808", "timeout"},
      {"open_cmdline: maybe", "open_cmdline"},
      {"hall: {port: [80, 65536]}", "hall.port[1]"},
      {"hall: {ids: 5}", "hall.ids"},
      {"hall: {mini_game_agent: {x: a}}", "hall.mini_game_agent.x"},
      {"brand: {client: 70000}", "brand.client"},
      {"brand: [1, 2]", "brand"},
      {"center: {ip: {a: 1}}", "center.ip"},
      {"allow_guest_login: [2147483648]", "allow_guest_login[0]"},
      {"tp_reg_block_channs: {5: yes-ish}", "tp_reg_block_channs.5"},
      {"circuitbreaker: {max_error_ratio: abc}", "circuitbreaker.max_error_ratio"},
      {"circuitbreaker: {retry_timeout: -1}", "circuitbreaker.retry_timeout"},
      {"pack_mix: {encode: [1, 256]}", "pack_mix.encode[1]"},
      {"reg_block_ips: {max_reg_count_per_ip_day: x}", "reg_block_ips.max_reg_count_per_ip_day"},
      {"channel_acc_merge: {channels: {1: {reserved_userfrom: 65536}}}",
       "channel_acc_merge.channels.1.reserved_userfrom"},
      {"kq_test_user: {'1': x}", "kq_test_user.1"},
      // accepted forms
      {"tcp_port: 0x1F90", nullptr},
      {"timeout: -9223372036854775808", nullptr},
      {"deploy_type: +1", nullptr},
      {"open_cmdline: yes", nullptr},
      {"run_mode: 123", nullptr},
      {"tcp_port: ~", nullptr},
      {"circuitbreaker: {max_error_ratio: 1}", nullptr},
      {"pack_mix:", nullptr},
  };
  for (const Case& c : cases) {
    auto r = configs::ParseEnvOpt(c.yaml);
    if (c.key == nullptr) {
      EXPECT_TRUE(r) << c.yaml << ": " << r.error().Text();
      continue;
    }
    ASSERT_FALSE(r) << c.yaml;
    EXPECT_NE(r.error().Text().find(std::string("key \"") + c.key + "\""), std::string::npos)
        << c.yaml << " -> " << r.error().Text();
  }
  auto ok = configs::ParseEnvOpt(
      "tcp_port: 0x1F90\nrun_mode: 123\ntimeout: -9223372036854775808\npack_mix:\n");
  ASSERT_TRUE(ok);
  EXPECT_EQ(ok->TCPPort, 8080);
  EXPECT_EQ(ok->RunMode, "123");
  EXPECT_EQ(ok->Timeout, INT64_MIN);
  EXPECT_FALSE(ok->PackMix);  // an empty value leaves the section absent

  for (const char* bad : {"a: [", "- 1\n- 2", "{a: 1", "a: b: c"}) {
    EXPECT_FALSE(configs::ParseEnvOpt(bad)) << bad;
  }
}

TEST(ConfigsParse, SampleFilesAreValid) {
  const fs::path dir = CONFIGS_SAMPLE_DIR;
  auto r = configs::ParseEnvOpt(ReadAll(dir / "brisend.sample.yaml"));
  ASSERT_TRUE(r) << r.error().Text();
  EXPECT_FALSE(configs::CheckRequiredSections(*r));
  EXPECT_EQ(r->Hall->IPGroupURL, "http://127.0.0.1:8080/ipgroup?id=%d");
  EXPECT_FALSE(configs::InitThirdPartyText(ReadAll(dir / "thirdparty.sample.yaml")));
  EXPECT_EQ(configs::GetUserFrom("wechat"), 8);
}

TEST(ConfigsParse, TestPlatformSettings) {
  auto r =
      configs::ParseEnvOpt("avatar_allow_hosts: [127.0.0.1, Avatar.Test]\nca_file: /t/ca.pem\n");
  ASSERT_TRUE(r) << r.error().Text();
  EXPECT_EQ(r->AvatarAllowHosts, (std::vector<std::string>{"127.0.0.1", "Avatar.Test"}));
  EXPECT_EQ(r->CAFile, "/t/ca.pem");
  auto none = configs::ParseEnvOpt("run_mode: prod\n");
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->AvatarAllowHosts.empty());
  EXPECT_TRUE(none->CAFile.empty());
}

TEST(ConfigsParse, RequiredSections) {
  EXPECT_FALSE(configs::CheckRequiredSections(*configs::ParseEnvOpt(MinimalYAML())));
  for (const char* missing : kRequired) {
    std::string y;
    for (const char* k : kRequired)
      if (std::string(k) != missing) y += std::string(k) + ": {}\n";
    auto r = configs::ParseEnvOpt(y);
    ASSERT_TRUE(r);
    utils::Error e = configs::CheckRequiredSections(*r);
    ASSERT_TRUE(e) << missing;
    EXPECT_EQ(e.Text(), std::string("missing required config section: ") + missing);
  }
  // A required section given as an empty value counts as absent.
  auto r = configs::ParseEnvOpt(MinimalYAML() + "log:\n");
  ASSERT_TRUE(r);  // later duplicate key wins
}

TEST(ConfigsParse, LoggedJSONLeavesSecretsOut) {
  auto r = configs::ParseEnvOpt(std::string(kFull) + Identity256Pack());
  ASSERT_TRUE(r) << r.error().Text();
  const std::string js = configs::LogJSON(*r);
  EXPECT_EQ(js.find("SECRET"), std::string::npos) << js;
  EXPECT_EQ(js.find("Encode"), std::string::npos);
  EXPECT_EQ(js.find("Decode"), std::string::npos);
  EXPECT_EQ(js.find("\"Password\""), std::string::npos);
  EXPECT_EQ(js.find("\"Pass\""), std::string::npos);
  EXPECT_EQ(js.find("AccessSecret"), std::string::npos);
  auto j = nlohmann::json::parse(js);
  EXPECT_EQ(j["RunMode"], "prod");
  EXPECT_EQ(j["DictionaryURL"], "https://dict/words.txt");
  EXPECT_EQ(j["Hall"]["IPGroupURL"], "http://ipg/%d/groups");
  EXPECT_EQ(j["Center"]["IP"], "10.0.0.1");
  EXPECT_EQ(j["AliOss"]["AccessKey"], "AK");
  EXPECT_EQ(j["Hall"]["MiniGameAgent"]["7"], "agent7.example");
  EXPECT_EQ(j["ChannelAccMerge"]["Channels"]["12"]["ChannelAccUsernameFiled"], "uname");
  EXPECT_TRUE(j["SMSOpt"].is_object());
  auto minimal = configs::ParseEnvOpt(MinimalYAML());
  EXPECT_TRUE(nlohmann::json::parse(configs::LogJSON(*minimal))["MysqlOpt"].is_null());
}

TEST(ConfigsAccessors, Tables) {
  configs::EnvOpt o = *configs::ParseEnvOpt(kFull);
  struct Guest {
    std::vector<int32_t> list;
    uint32_t app;
    bool want;
  } guests[] = {
      {{}, 9, true},     {{0, 5}, 9, true},  {{-1, 5}, 5, false},       {{5, 0}, 5, true},
      {{5, 0}, 0, true}, {{5, 0}, 9, false}, {{-2}, 4294967294u, true}, {{7}, 8, false},
  };
  for (const Guest& g : guests) {
    o.AllowGuestLogin = g.list;
    configs::SetEnvOpt(o);
    EXPECT_EQ(configs::IsAllowGuestLogin(g.app), g.want) << g.app;
  }

  configs::SetEnvOpt(*configs::ParseEnvOpt(kFull));
  EXPECT_EQ(configs::GetHallList(), (std::vector<uint32_t>{3, 7, 8, 9, 4}));
  EXPECT_EQ(configs::GetVGameAgent(7), "agent7.example");
  EXPECT_EQ(configs::GetVGameAgent(5), "agent0.example");
  EXPECT_TRUE(configs::IsRegGiveDisabled("1_2"));
  EXPECT_FALSE(configs::IsRegGiveDisabled("1_"));
  EXPECT_EQ(configs::GetIPGroupURL(42), "http://ipg/42/groups");
  EXPECT_EQ(configs::GetKQTestHall().Port, 9999);
  EXPECT_EQ(configs::GetMiniGameDomains().HallAccelerateDomainTemplate, "%s.%s.example");
  EXPECT_EQ(configs::GetTCPListenPort(), 8001);
  EXPECT_EQ(configs::GetLocalLocalName(), "login-1");
  EXPECT_EQ(configs::GetBrand().ID, configs::BrandKQ);
  ASSERT_NE(configs::GetSMSOpt(), nullptr);
  EXPECT_EQ(configs::GetSMSOpt()->TenMinLimit, 3);

  // A hostile template is filled by substitution only.
  o = *configs::ParseEnvOpt(kFull);
  o.Hall->IPGroupURL = "http://h/%s?a=%n%x%%&b=%v";
  o.Hall->MiniGameAgent.erase(0);
  o.RegGive.reset();
  o.SMSOpt.reset();
  configs::SetEnvOpt(o);
  EXPECT_EQ(configs::GetIPGroupURL(7), "http://h/7?a=%n%x%&b=");
  EXPECT_EQ(configs::GetVGameAgent(5), "");
  EXPECT_FALSE(configs::IsRegGiveDisabled("1_2"));
  EXPECT_EQ(configs::GetSMSOpt(), nullptr);
  EXPECT_EQ(configs::GetRegGive(), nullptr);

  // A range at the limit passes the start-up check; one ID more does not.
  o.Hall->IDs = {"7", "1-65536"};
  EXPECT_FALSE(configs::CheckHallIDs(o));
  o.Hall->IDs = {"10-65546"};
  EXPECT_TRUE(configs::CheckHallIDs(o));
  // Ranges that would run past 32 bits stop there; a huge range is never expanded blindly.
  o.Hall->IDs = {"4294967295-4294967299", "0-3", "-5", "+6"};
  configs::SetEnvOpt(o);
  EXPECT_EQ(configs::GetHallList(), (std::vector<uint32_t>{4294967295u, 6}));
}

TEST(ConfigsThirdParty, SectionsGoToTheirParsers) {
  std::map<std::string, std::string> got;
  configs::AddConfigCallback("qq", [&](std::string_view s) {
    got["qq"] = s;
    return utils::Error();
  });
  configs::AddConfigCallback("vivo", [&](std::string_view s) {
    got["vivo-old"] = s;
    return utils::Error();
  });
  configs::AddConfigCallback("vivo", [&](std::string_view s) {
    got["vivo"] = s;
    return utils::Error("bad key");
  });
  configs::AddConfigCallback("absent", [&](std::string_view s) {
    got["absent"] = s;
    return utils::Error();
  });
  configs::AddConfigCallback(
      "thrower", [](std::string_view) -> utils::Error { throw std::runtime_error("boom"); });

  brisend::log::Capture cap;
  utils::Error e = configs::InitThirdPartyText(R"(
userfrom: {qq: 3, vivo: 65535}
qq: {appid: "101", url: "https://x/%s", list: [1, 2]}
vivo: plain text
thrower: {}
noparser: {a: 1}
)");
  ASSERT_FALSE(e) << e.Text();
  EXPECT_EQ(configs::GetUserFrom("qq"), 3);
  EXPECT_EQ(configs::GetUserFrom("vivo"), 65535);
  EXPECT_EQ(configs::GetUserFrom("none"), 0);
  ASSERT_EQ(got.count("qq"), 1u);
  YAML::Node qq = YAML::Load(got["qq"]);
  EXPECT_EQ(qq["appid"].as<std::string>(), "101");
  EXPECT_EQ(qq["url"].as<std::string>(), "https://x/%s");
  EXPECT_EQ(qq["list"].size(), 2u);
  EXPECT_EQ(got["vivo"], "plain text");
  EXPECT_EQ(got.count("vivo-old"), 0u);  // replaced by the later entry
  EXPECT_EQ(got.count("absent"), 0u);    // no section: never called
  const std::string text = cap.Text();
  EXPECT_NE(text.find("init_third_party start"), std::string::npos);
  EXPECT_NE(text.find("init_third_party one success"), std::string::npos);
  EXPECT_NE(text.find("init_third_party error config"), std::string::npos);
  EXPECT_NE(text.find("\"key\":\"vivo\""), std::string::npos);
  EXPECT_NE(text.find("\"key\":\"thrower\""), std::string::npos);

  struct Bad {
    const char* yaml;
  } bads[] = {
      {"userfrom: {qq: 70000}"}, {"userfrom: {qq: -1}"}, {"userfrom: [1]"}, {"a: ["}, {"- x"}};
  for (const Bad& b : bads) EXPECT_TRUE(configs::InitThirdPartyText(b.yaml)) << b.yaml;
  EXPECT_FALSE(configs::InitThirdPartyText(""));
  EXPECT_EQ(configs::GetUserFrom("qq"), 0);
  EXPECT_FALSE(configs::InitThirdPartyFile("/nonexistent/dir/thirdparty.yaml"));
}

TEST(ConfigsThirdParty, WechatRiskURL) {
  EXPECT_FALSE(configs::InitThirdPartyText("wechat: {risk_url: \"http://127.0.0.1:9/\", appid: x}"));
  EXPECT_EQ(configs::GetWechatRiskURL(), "http://127.0.0.1:9/");
  for (const char* y : {"userfrom: {qq: 3}", "wechat: plain", "wechat: {appid: x}", ""}) {
    EXPECT_FALSE(configs::InitThirdPartyText(y)) << y;
    EXPECT_EQ(configs::GetWechatRiskURL(), configs::kWechatAPIBase) << y;
  }
  EXPECT_TRUE(configs::InitThirdPartyText("wechat: {risk_url: [1]}"));
}

TEST(ConfigsInit, FullStartUp) {
  namespace cb = brisend::circuitbreaker;
  TempDir dir;
  std::string y = kFull;
  const std::string logFile = (dir.path / "login.log").string();
  y.replace(y.find("log: {file: \"\""), std::string("log: {file: \"\"").size(),
            "log: {file: \"" + logFile + "\"");
  const std::string svc = dir.Write("brisend.yaml", y + Identity256Pack());
  const std::string tp = dir.Write("thirdparty.yaml", "userfrom: {qq: 3}\nqq: {a: 1}\n");
  configs::AddConfigCallback("qq", [](std::string_view) { return utils::Error(); });
  configs::AddConfigCallback("vivo", [](std::string_view) { return utils::Error(); });

  utils::Error e = configs::InitFiles(svc, tp);
  ASSERT_FALSE(e) << e.Text();
  EXPECT_EQ(configs::GetUserFrom("qq"), 3);
  EXPECT_EQ(pactline::PackMixTable()[7], 7);
  EXPECT_EQ(pactline::UnpackMixTable()[7], 248);

  // Breakers: both rules for every channel key and corecb, thresholds from the section.
  auto rules = cb::Breakers::Default().Rules();
  std::map<std::string, int> perResource;
  for (const auto& r : rules) {
    perResource[r.Resource]++;
    if (r.Strategy == cb::Strategy::ErrorRatio)
      EXPECT_DOUBLE_EQ(r.Threshold, 0.2);
    else {
      EXPECT_DOUBLE_EQ(r.Threshold, 0.5);
      EXPECT_EQ(r.MaxAllowedRtMs, 200u);
    }
    EXPECT_EQ(r.RetryTimeoutMs, 3000u);
    EXPECT_EQ(r.StatIntervalMs, 1000u);
    EXPECT_EQ(r.MinRequestAmount, 10u);
    EXPECT_EQ(r.Id.size(), 32u);
  }
  EXPECT_EQ(perResource["corecb"], 2);
  EXPECT_EQ(perResource["qq"], 2);
  EXPECT_EQ(perResource["vivo"], 2);

  // Trip "qq" by errors; "vivo" and "corecb" still pass.
  for (int i = 0; i < 10; ++i) {
    cb::Entry en = cb::Breakers::Default().Enter("qq");
    if (!en.Blocked()) en.RecordError();
  }
  EXPECT_TRUE(cb::Breakers::Default().Enter("qq").Blocked());
  EXPECT_FALSE(cb::Breakers::Default().Enter("vivo").Blocked());
  EXPECT_FALSE(cb::Breakers::Default().Enter("corecb").Blocked());

  brisend::log::Sync();
  const std::string logged = ReadAll(logFile);
  EXPECT_NE(logged.find("load config: {\"RunMode\":\"prod\""), std::string::npos);
  EXPECT_EQ(logged.find("SECRET"), std::string::npos);
  EXPECT_EQ(logged.find("Encode"), std::string::npos);
  EXPECT_NE(logged.find("init_third_party one success"), std::string::npos);
  EXPECT_NE(logged.find("pack_mix updated"), std::string::npos);
  EXPECT_NE(
      logged.find("[qq] rule.steategy: ErrorRatio, From Closed to Open, snapshot: 1.00, time: "),
      std::string::npos)
      << logged;
  EXPECT_NE(logged.find("\tERROR\t"), std::string::npos);
}

TEST(ConfigsInit, StartUpErrors) {
  TempDir dir;
  const std::string tp = dir.Write("thirdparty.yaml", "");
  struct Case {
    std::string yaml;
    std::string want;  // substring of the error
  } cases[] = {
      {"", "missing or empty"},
      {"tcp_port: [", "yaml"},
      {MinimalYAML() + "tcp_port: 70000\n", "key \"tcp_port\""},
      {"center: {}\n", "missing required config section: log"},
      // A range that would expand into billions of hall IDs is refused, naming the entry.
      {std::regex_replace(MinimalYAML(), std::regex("hall: \\{\\}"),
                          "hall: {ids: [\"3\", \"1-4294967295\"]}"),
       "hall.ids[1]: range \"1-4294967295\" names more than 65536 IDs"},
  };
  for (const Case& c : cases) {
    const std::string svc = dir.Write("brisend.yaml", c.yaml);
    utils::Error e = configs::InitFiles(svc, tp);
    ASSERT_TRUE(e) << c.yaml;
    EXPECT_NE(e.Text().find(c.want), std::string::npos) << e.Text();
  }
  EXPECT_TRUE(configs::InitFiles((dir.path / "none.yaml").string(), tp));
  {
    const std::string svc = dir.Write("brisend.yaml", MinimalYAML());
    const std::string badTp = dir.Write("bad_tp.yaml", "userfrom: {qq: 70000}\n");
    utils::Error e = configs::InitFiles(svc, badTp);
    ASSERT_TRUE(e);
    EXPECT_NE(e.Text().find("key \"userfrom.qq\""), std::string::npos) << e.Text();
    EXPECT_FALSE(configs::InitFiles(svc, (dir.path / "missing_tp.yaml").string()));
  }

  std::string enc255 = "[", dec = "[";
  for (int i = 0; i < 255; ++i) enc255 += std::to_string(i) + ",";
  std::string enc257 = enc255 + "255,0]";
  enc255.back() = ']';
  for (int i = 0; i < 256; ++i) dec += std::to_string(255 - i) + (i < 255 ? "," : "]");
  const std::string wantMix =
      "invalid pack_mix configs, both encode and decode table must be of 256 bytes";
  for (const std::string& mix : {"pack_mix: {encode: " + enc255 + ", decode: " + dec + "}\n",
                                 "pack_mix: {encode: " + enc257 + ", decode: " + dec + "}\n",
                                 "pack_mix: {encode: " + dec + ", decode: " + enc255 + "}\n",
                                 std::string("pack_mix: {encode: [1]}\n")}) {
    const auto before = pactline::PackMixTable();
    const std::string svc = dir.Write("brisend.yaml", MinimalYAML() + mix);
    utils::Error e = configs::InitFiles(svc, tp);
    ASSERT_TRUE(e);
    EXPECT_EQ(e.Text(), wantMix);
    EXPECT_EQ(pactline::PackMixTable(), before);
  }
  // 256 entries each, but decode does not undo encode.
  std::string zeros = "[";
  for (int i = 0; i < 256; ++i) zeros += i < 255 ? "0," : "0]";
  const std::string svc = dir.Write(
      "brisend.yaml", MinimalYAML() + "pack_mix: {encode: " + zeros + ", decode: " + dec + "}\n");
  utils::Error e = configs::InitFiles(svc, tp);
  ASSERT_TRUE(e);
  EXPECT_NE(e.Text().find("pack_mix"), std::string::npos);

  // An empty pack_mix leaves the built-in tables.
  const auto before = pactline::PackMixTable();
  const std::string svc2 = dir.Write("brisend.yaml", MinimalYAML() + "pack_mix:\n");
  EXPECT_FALSE(configs::InitFiles(svc2, tp));
  EXPECT_EQ(pactline::PackMixTable(), before);
}

}  // namespace
