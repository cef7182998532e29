// The configuration record read from "brisend.yaml": one record per section. Field names are
// also the keys of the JSON text logged at start. Sections that may be absent are optional;
// `RegBlockIPs` and `ChannelAccMerge` are held in place and read as empty when absent.
// A key absent from the file leaves its field zero, empty or false.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace brisend::configs {

// `deploy_type` values.
inline constexpr int64_t DeployTypeApp = 0;
inline constexpr int64_t DeployTypeMiniGame = 1;  // skips the IP-group fetch

// `brand.id` values.
inline constexpr int64_t BrandQV = 1;
inline constexpr int64_t BrandZK = 2;
inline constexpr int64_t BrandKQ = 3;

struct EntityBrand {
  int64_t ID = 0;       // id
  std::string Tag;      // tag
  std::string Name;     // name
  std::string Domain;   // domain
  std::string Tel;      // tel
  uint16_t Client = 0;  // client: bits added to the client type sent upstream
  std::string Pfx;      // pfx: prefix of generated nicknames
};

struct EntityCenter {
  std::string IP;        // ip
  uint16_t Port = 0;     // port
  int64_t Timeout = 0;   // timeout: seconds, read time-out and heartbeat interval
  std::string Password;  // password (never logged)
};

// Both Redis sections.
struct EntityRedis {
  std::string Addr;         // addr: host:port
  std::string Pass;         // password (never logged)
  int64_t DBName = 0;       // db
  int64_t PoolSize = 0;     // pool_size
  int64_t PoolTimeout = 0;  // pool_timeout: seconds
};

struct EntityMysql {
  std::string Host;             // host
  int64_t Port = 0;             // port
  std::string User;             // user
  std::string Password;         // password (never logged)
  std::string Schema;           // schema
  int64_t MaxIdleConn = 0;      // maxidleconn
  int64_t MaxOpenConn = 0;      // maxopenconn
  std::string ConnMaxLifetime;  // connmaxlifetime: duration text such as 90s or 1h30m
  std::string ConnMaxIdletime;  // connmaxidletime: same form; empty keeps the default
};

struct EntityKafka {
  std::string Topic;                 // topic
  std::string Group;                 // group
  std::vector<std::string> Brokers;  // brokers
};

struct EntityRegGive {
  std::map<uint32_t, int64_t> Ext;   // ext: item ID to count
  std::vector<std::string> Disable;  // disabled: "appid_channelid" entries
};

struct EntitySMS {
  int64_t Expire = 0;       // expire
  int64_t Interval = 0;     // interval
  int64_t DailyLimit = 0;   // daily_limit
  int64_t TenMinLimit = 0;  // ten_min_limit
};

// `mini_game_domains` of `hall`.
struct MiniGameDomains {
  std::string FixedDomain;                      // fixed_domain
  std::string LoginAccelerateDomainSuffix;      // login_accelerate_domain_suffix
  std::string HallAccelerateDomainTemplate;     // hall_accelerate_domain_template
  std::vector<std::string> CandidatesTemplate;  // candidates_template
};

struct EntityHall {
  std::string OuterIP;                            // ip
  std::vector<uint16_t> OuterPort;                // port
  std::string InnerIP;                            // inner_ip
  std::vector<uint16_t> InnerPort;                // inner_port
  std::vector<std::string> IDs;                   // ids: "n" or "a-b"
  std::string IPGroupURL;                         // ip_group_url: one placeholder, the server ID
  configs::MiniGameDomains MiniGameDomains;       // mini_game_domains
  std::map<uint32_t, std::string> MiniGameAgent;  // mini_game_agent: app ID (0 fallback) to domain
  std::string KQTestIP;                           // kq_test_ip
  uint16_t KQTestPort = 0;                        // kq_test_port
};

struct EntityAliOss {
  std::string Bucket;        // bucket
  std::string AccessKey;     // access_key
  std::string AccessSecret;  // access_secret (never logged)
  std::string Domain;        // domain
  std::string Document;      // document
};

struct EntityOrvex {
  std::string Namespace;  // nacos_namespaceid
  std::string IP;         // nacos_ip
  uint16_t Port = 0;      // nacos_port
  std::string AppName;    // app_name
};

struct EntityLog {
  std::string File;   // file: empty means standard output
  std::string Level;  // level
};

struct EntityCircuitBreaker {
  uint32_t RetryTimeout = 0;       // retry_timeout: ms
  uint64_t MinRequestAccount = 0;  // min_request_account
  uint32_t StatInterval = 0;       // stat_interval: ms
  double MaxSlowRequestRatio = 0;  // max_slow_request_ratio: 0..1
  uint64_t MaxAllowRt = 0;         // max_allow_rt: ms
  double MaxErrorRatio = 0;        // max_error_ratio: 0..1
};

struct EntityPrometheus {
  bool Open = false;      // open
  std::string Namespace;  // namespace
  std::string Subsystem;  // subsystem
  uint16_t Port = 0;      // port: the "/metrics" listener; 0 or absent means 36524
};

struct EntityAlidayu {
  std::string Key;       // key
  std::string Secret;    // secret (never logged)
  std::string Product;   // product
  std::string Template;  // template
  std::string Sign;      // sign
  std::string Endpoint;  // endpoint: the gateway's address; empty means its public one
};

// `pack_mix`: the packing and unpacking substitution tables, 256 entries each (never logged).
struct PackMix {
  std::vector<uint8_t> Encode;  // encode
  std::vector<uint8_t> Decode;  // decode
};

struct RegBlockIPs {
  std::map<int64_t, int64_t> BlockedUntil;  // blocked_until: IPv4 (first octet high) to Unix s
  int64_t MaxRegCountPerIPDay = 0;          // max_reg_count_per_ip_day: <= 0 no daily limit
};

struct ChannelAccMergeSetting {
  uint16_t ReservedUserfrom = 0;        // reserved_userfrom
  std::string ChannelAccUsernameFiled;  // channel_acc_username_field
};

struct ChannelAccMerge {
  std::map<uint32_t, ChannelAccMergeSetting> Channels;  // channels: channel ID to setting
};

struct EnvOpt {
  std::string RunMode;               // run_mode
  uint16_t TCPPort = 0;              // tcp_port
  uint16_t WsPort = 0;               // ws_port
  int64_t Timeout = 0;               // timeout: seconds
  uint32_t Version = 0;              // version
  int64_t DeployType = 0;            // deploy_type
  bool SkipUsernameRegBWC = false;   // skip_username_reg_bwc
  bool OpenCmdline = false;          // open_cmdline
  int64_t MaxConcurrentRequest = 0;  // max_concurrent_request
  std::string LocalGateway;          // local_gateway
  std::string LocalName;             // local_name

  std::optional<EntityBrand> Brand;                       // brand (required)
  std::optional<EntityCenter> Center;                     // center (required)
  std::optional<EntityRedis> WechatAppInfoRedisOpt;       // wechat_app_info_redis (required)
  std::optional<EntityRedis> BusinessRedisOpt;            // business_redis (required)
  std::optional<EntityMysql> MysqlOpt;                    // mysql (optional)
  std::optional<EntityKafka> KafkaOpt;                    // kafka (optional)
  std::optional<EntityRegGive> RegGive;                   // reg_give (optional)
  std::optional<EntitySMS> SMSOpt;                        // sms (optional)
  std::optional<EntityHall> Hall;                         // hall (required)
  std::optional<EntityAliOss> AliOss;                     // alioss (required)
  std::optional<EntityOrvex> Orvex;                       // orvex (required)
  std::optional<EntityLog> LogOpt;                        // log (required)
  std::optional<EntityCircuitBreaker> CircuitBreakerOpt;  // circuitbreaker (required)
  std::optional<EntityPrometheus> PrometheusOpt;          // prometheus (required)

  std::vector<int32_t> AllowGuestLogin;       // allow_guest_login
  std::string DictionaryURL;                  // dictionary_url
  std::optional<EntityAlidayu> AlidayuOpt;    // alidayu (optional)
  std::map<std::string, int64_t> KQTestUser;  // kq_test_user: user ID text to unused value
  std::optional<configs::PackMix> PackMix;    // pack_mix (optional)
  std::map<uint32_t, bool> TPRegBlockChanns;  // tp_reg_block_channs
  std::map<uint32_t, bool> TPUpdateProfileBlockChanns;  // tp_update_profile_block_channs
  configs::RegBlockIPs RegBlockIPs;                     // reg_block_ips (in place)
  configs::ChannelAccMerge ChannelAccMerge;             // channel_acc_merge (in place)
  // avatar_allow_hosts: hosts (names or address literals, as written in a URL) that avatar
  // fetches may reach although they resolve to loopback or private addresses (test setups)
  std::vector<std::string> AvatarAllowHosts;
  std::string CAFile;  // ca_file: a PEM file of trust anchors added to the system's (tests)
};

}  // namespace brisend::configs
