// The local platform around one brisend process: the fake center and parent servers (the
// parent plays the user server and answers guest logins), the HTTP stub serving the word
// dictionary and the IP groups, and a throw-away redis-server; plus the configuration folder
// that points brisend at them.
//
//   testkit::DevPlatform p;                      // everything listening on loopback
//   p.WriteConfig(dir);                          // dir/brisend.yaml, dir/thirdparty.yaml
//   ... start brisend from dir ...
//   p.Center().WaitRegistration(); p.Parent().WaitRegistration();
//
// Right after each registration reply the parent announces a user server (notice 0x7006),
// so that logins have a target. The parent's database server registers accounts (20503),
// which then log in by user name (21771); the SMS gateway records each code it is asked to
// send. Channel avatars can be served by the avatar host fake (listed in avatar_allow_hosts)
// and land in the object-store fake, which brisend reaches over HTTPS trusting the test CA
// (ca_file). All methods may be called from any thread.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <thread>

#include "testkit/avatar/avatar_server.h"
#include "testkit/avatar/object_store.h"
#include "testkit/channelserver/channelserver.h"
#include "testkit/channelserver/tencent_sim.h"
#include "testkit/httpstub/httpstub.h"
#include "testkit/platform/platform.h"
#include "testkit/platform/register/register_answers.h"
#include "testkit/platform/username/username_answers.h"
#include "testkit/smsgateway/sms_gateway.h"
#include "testkit/stores/stores.h"

namespace testkit {

// What the written brisend.yaml says beyond the platform's addresses.
struct BrisendConfig {
  uint16_t tcpPort = 0;      // 0: a free port picked at construction
  uint16_t wsPort = 0;       // 0: likewise
  uint16_t metricsPort = 0;  // 0: likewise
  bool openCmdline = true;
  bool prometheusOpen = false;
  std::string logLevel = "info";
  std::string localName = "brisend-dev";
  std::string centerPassword = "dev-center-pass";
  int64_t linkTimeout = 10;   // center.timeout: heartbeats of both links
  int64_t clientTimeout = 0;  // read time-out of clients; 0: none
  // Overrides (empty: the platform's own).
  std::optional<std::string> dictionaryURL;
  std::optional<std::string> centerAddr;  // "ip:port"
  // YAML appended to thirdparty.yaml: channel sections (URLs from Channels()).
  std::string thirdPartyExtra;
};

class DevPlatform {
 public:
  static constexpr uint32_t kServerID = 7;       // login-server ID the center assigns
  static constexpr uint32_t kUserServerID = 21;  // the announced user server
  static constexpr uint16_t kHallPort = 9001;    // the hall address handed to clients
  static constexpr uint16_t kInnerHallPort = 9002;
  // The forwarding domain in the hall addresses of WebSocket clients ("domain/token").
  static constexpr const char* kMiniGameAgent = "minigame.dev.invalid";
  // The application record "app.<kAppID>_<kChannelID>" seeded into the application-record
  // Redis: its app_key opens kestrix records (the client tool's default application).
  static constexpr uint32_t kAppID = 1;
  static constexpr uint32_t kChannelID = 1;
  static constexpr const char* kKestrixAppKey = "dev-kestrix-key!";  // 16 bytes: AES-128
  // A WeChat app login the fake channel server always accepts (the demo's).
  static constexpr const char* kWechatAppID = "wxdemo";
  static constexpr const char* kWechatCode = "demo-wechat-code";

  // Starts every fake and redis-server (throws std::runtime_error when redis cannot start).
  explicit DevPlatform(BrisendConfig cfg = {});
  ~DevPlatform();
  DevPlatform(const DevPlatform&) = delete;
  DevPlatform& operator=(const DevPlatform&) = delete;

  FakeUpstream& Center() { return *center_; }
  FakeUpstream& Parent() { return *parent_; }
  HttpStub& Http() { return *http_; }
  FakeSmsGateway& Sms() { return *sms_; }
  UserAccounts& Accounts() { return *accounts_; }
  RegisterAnswers& Registrations() { return *registrations_; }
  AvatarServer& Avatars() { return *avatars_; }
  FakeObjectStore& ObjectStore() { return *oss_; }
  RedisServer& Redis() { return *redis_; }
  // The fake channel server (HTTP and HTTPS); thirdparty.yaml points channels at its HTTP
  // side, since brisend trusts only the system's certificate authorities.
  ChannelServer& Channels() { return *channels_; }
  // The WeChat, QQ and H5 simulators on the channel server (thirdparty.yaml's "wechat"
  // section points at them; tests add apps, codes and tokens).
  TencentSim& Tencent() { return *tencent_; }
  BrisendConfig& Config() { return cfg_; }
  const BrisendConfig& Config() const { return cfg_; }

  std::string DictionaryURL() const;
  std::string ServiceYAML() const;     // brisend.yaml
  std::string ThirdPartyYAML() const;  // thirdparty.yaml
  // Writes both files into dir (which must exist).
  void WriteConfig(const std::string& dir) const;
  // Where everything listens, one "name: address" per line.
  std::string Describe() const;

  // Guest logins the parent answered so far.
  uint32_t GuestLogins() const { return logins_.load(); }

 private:
  BrisendConfig cfg_;
  std::unique_ptr<RedisServer> redis_;
  std::unique_ptr<FakeUpstream> center_;
  std::unique_ptr<FakeUpstream> parent_;
  std::unique_ptr<HttpStub> http_;
  std::unique_ptr<ChannelServer> channels_;
  std::unique_ptr<TencentSim> tencent_;  // WeChat's endpoints on the channel server
  std::unique_ptr<FakeSmsGateway> sms_;
  std::unique_ptr<UserAccounts> accounts_;
  std::unique_ptr<RegisterAnswers> registrations_;
  std::unique_ptr<AvatarServer> avatars_;
  std::unique_ptr<FakeObjectStore> oss_;
  std::atomic<uint32_t> logins_{0};

  // channels.cpp: the channel server, the seeded application record, the channel sections.
  void StartChannels();
  std::string ChannelUserFromYAML() const;  // lines of the "userfrom" map
  std::string ChannelSectionsYAML() const;  // top-level sections, then thirdPartyExtra
  std::string DescribeChannels() const;
};

}  // namespace testkit
