// The local platform: fakes, stub, redis and the configuration that points brisend at them.
#include "testkit/devplatform/devplatform.h"

#include <chrono>
#include <fstream>
#include <random>
#include <sstream>
#include <stdexcept>

namespace testkit {
namespace {

constexpr uint16_t kMsgRegister = 0x7000;
constexpr uint16_t kMsgJoinPlatform = 0x7006;
constexpr uint16_t kMsgGuestLogin = 21773;
constexpr uint16_t kMsgLoginReply = 21742;
constexpr uint16_t kUsernameLogin = 21771;
constexpr uint32_t kServerTypeUser = 3;
constexpr const char* kWords = "badword\nforbidden\n";

void PutLE32(Bytes& b, uint32_t v) {
  for (int i = 0; i < 4; ++i) b.push_back(static_cast<uint8_t>(v >> (8 * i)));
}

// The user server's answer to a guest login: the request's user name, result 0, a user ID,
// no hall of its own (the login server chooses) and a fresh login GUID.
Bytes GuestLoginReply(const Bytes& req, uint32_t userID) {
  Bytes b;
  if (req.size() >= 80) {
    b.assign(req.begin() + 8, req.begin() + 80);
  } else {
    b.assign(72, 0);
  }
  b.push_back(0);
  PutLE32(b, userID);
  PutLE32(b, 0);
  static thread_local std::mt19937 rng{std::random_device{}()};
  for (int i = 0; i < 16; ++i) b.push_back(static_cast<uint8_t>(rng()));
  return b;
}

std::string Quote(const std::string& s) {
  std::string out = "\"";
  for (char c : s) {
    if (c == '"' || c == '\\') out += '\\';
    out += c;
  }
  return out + "\"";
}

}  // namespace

DevPlatform::DevPlatform(BrisendConfig cfg) : cfg_(std::move(cfg)) {
  if (cfg_.tcpPort == 0) cfg_.tcpPort = PickFreePort();
  if (cfg_.wsPort == 0) {
    do cfg_.wsPort = PickFreePort();
    while (cfg_.wsPort == cfg_.tcpPort);
  }
  if (cfg_.metricsPort == 0) {
    do cfg_.metricsPort = PickFreePort();
    while (cfg_.metricsPort == cfg_.tcpPort || cfg_.metricsPort == cfg_.wsPort);
  }
  redis_ = std::make_unique<RedisServer>();
  parent_ = std::make_unique<FakeUpstream>();
  center_ = std::make_unique<FakeUpstream>();
  CenterReply reply;
  reply.id = kServerID;
  reply.parentIP = u"127.0.0.1";
  reply.parentPort = parent_->Port();
  reply.parentPass = u"dev-parent-pass";
  center_->SetRegisterAnswer(RegisterAnswer::Reply(reply.Encode()));
  parent_->SetRegisterAnswer(RegisterAnswer::Reply(ParentReply(0)));
  // Right behind each registration reply the parent announces the user server (127.0.0.1 as
  // a number, first octet high), so that it is known before the start-up goes on to the
  // listeners.
  parent_->SetHook(kMsgRegister, [](const pactline::Message&) {
    pactline::Message n(kMsgJoinPlatform);
    n.SetBody(CommonServerBody(kUserServerID, kServerTypeUser, 0x7F000001, 9100));
    return std::vector<pactline::Message>{std::move(n)};
  });
  parent_->SetHook(kMsgGuestLogin, [this](const pactline::Message& req) {
    uint32_t n = ++logins_;
    return std::vector<pactline::Message>{
        ReplyTo(req, kMsgLoginReply, GuestLoginReply(req.GetBody(), 100000 + n))};
  });

  accounts_ = std::make_unique<UserAccounts>();
  parent_->SetHook(kUsernameLogin, accounts_->Hook());
  registrations_ = std::make_unique<RegisterAnswers>(*parent_, accounts_.get());
  sms_ = std::make_unique<FakeSmsGateway>();

  http_ = std::make_unique<HttpStub>();
  http_->Set("/words.txt",
             {.status = 200, .headers = {{"Content-MD5", "ZGV2LWRpY3Rpb25hcnk="}}, .body = kWords});
  http_->Set(
      "/ipgroup",
      {.status = 200,
       .headers = {{"Content-Type", "application/json"}},
       .body = R"({"ipSafeMode":{},"ipWhiteGroup":{},"ipBlackGroup":{},"ipUnkownGroup":{}})"});
  StartChannels();
  avatars_ = std::make_unique<AvatarServer>();
  oss_ = std::make_unique<FakeObjectStore>();
}

DevPlatform::~DevPlatform() = default;

std::string DevPlatform::DictionaryURL() const {
  return cfg_.dictionaryURL ? *cfg_.dictionaryURL : http_->URL("/words.txt");
}

std::string DevPlatform::ServiceYAML() const {
  std::string centerIP = "127.0.0.1";
  std::string centerPort = std::to_string(center_->Port());
  if (cfg_.centerAddr) {
    auto c = cfg_.centerAddr->rfind(':');
    centerIP = cfg_.centerAddr->substr(0, c);
    centerPort = cfg_.centerAddr->substr(c + 1);
  }
  std::ostringstream y;
  y << "# Written by the local platform: every address points at a local fake.\n"
    << "run_mode: dev\n"
    << "tcp_port: " << cfg_.tcpPort << "\n"
    << "ws_port: " << cfg_.wsPort << "\n"
    << "timeout: " << cfg_.clientTimeout << "\n"
    << "version: 1\n"
    << "deploy_type: 0\n"
    << "open_cmdline: " << (cfg_.openCmdline ? "true" : "false") << "\n"
    << "local_name: " << Quote(cfg_.localName) << "\n"
    << "dictionary_url: " << Quote(DictionaryURL()) << "\n"
    << "allow_guest_login: []\n"
    << "brand: {id: 1, client: 0, pfx: dev}\n"
    << "center:\n"
    << "  ip: " << centerIP << "\n"
    << "  port: " << centerPort << "\n"
    << "  timeout: " << cfg_.linkTimeout << "\n"
    << "  password: " << Quote(cfg_.centerPassword) << "\n"
    << "wechat_app_info_redis: {addr: " << Quote(redis_->Addr())
    << ", db: 0, pool_size: 4, pool_timeout: 3}\n"
    << "business_redis: {addr: " << Quote(redis_->Addr())
    << ", db: 1, pool_size: 4, pool_timeout: 3}\n"
    << "sms: {expire: 300, interval: 60, daily_limit: 10, ten_min_limit: 3}\n"
    << "alidayu: {key: " << Quote(sms_->Account().key) << ", secret: " << Quote(sms_->Account().secret)
    << ", product: dev, template: SMS_DEV, sign: dev, endpoint: " << Quote(sms_->Endpoint())
    << "}\n"
    << "hall:\n"
    << "  ip: 127.0.0.1\n"
    << "  port: [" << kHallPort << "]\n"
    << "  inner_ip: 127.0.0.1\n"
    << "  inner_port: [" << kInnerHallPort << "]\n"
    << "  ids: []\n"
    << "  ip_group_url: " << Quote(http_->URL("/ipgroup?id=%d"))
    << "\n"
    // WebSocket (mini-game) clients get the hall through this forwarding domain.
    << "  mini_game_agent: {0: " << kMiniGameAgent << "}\n"
    << "alioss: {bucket: " << Quote(oss_->GetAccount().bucket)
    << ", access_key: " << Quote(oss_->GetAccount().accessKey)
    << ", access_secret: " << Quote(oss_->GetAccount().secret)
    << ", domain: " << Quote(oss_->Domain())
    << ", document: dev}\n"
    // The avatar host fake listens on loopback; the object-store fake speaks HTTPS with the
    // test CA.
    << "avatar_allow_hosts: [\"127.0.0.1\"]\n"
    << "ca_file: " << Quote(TestCA::File()) << "\n"
    << "orvex: {nacos_namespaceid: public, nacos_ip: 127.0.0.1, nacos_port: 1, app_name: login}\n"
    << "log: {file: \"\", level: " << cfg_.logLevel << "}\n"
    << "circuitbreaker: {retry_timeout: 3000, min_request_account: 10, stat_interval: 1000,\n"
    << "                 max_slow_request_ratio: 0.5, max_allow_rt: 500, max_error_ratio: 0.5}\n"
    << "prometheus: {open: " << (cfg_.prometheusOpen ? "true" : "false")
    << ", namespace: login, subsystem: dev, port: " << cfg_.metricsPort << "}\n";
  return y.str();
}

std::string DevPlatform::ThirdPartyYAML() const {
  return "# Written by the local platform.\nuserfrom:\n  qq: 3\n  wechat: 8\n" +
         ChannelUserFromYAML() + ChannelSectionsYAML();
}

void DevPlatform::WriteConfig(const std::string& dir) const {
  auto write = [&](const std::string& name, const std::string& text) {
    std::ofstream f(dir + "/" + name, std::ios::trunc);
    f << text;
    if (!f) throw std::runtime_error("cannot write " + dir + "/" + name);
  };
  write("brisend.yaml", ServiceYAML());
  write("thirdparty.yaml", ThirdPartyYAML());
}

std::string DevPlatform::Describe() const {
  std::ostringstream o;
  o << "center server (fake):   " << center_->Address() << "\n"
    << "parent server (fake):   " << parent_->Address() << "\n"
    << "dictionary / ip groups: " << http_->BaseURL() << "\n"
    << "sms gateway (fake):     " << sms_->Endpoint() << "\n"
    << "avatar host (fake):     " << avatars_->URL(AvatarServer::kImage) << "\n"
    << "object store (fake):    https://" << oss_->Domain() << "\n"
    << "redis-server:           " << redis_->Addr() << "\n"
    << "brisend TCP clients:    127.0.0.1:" << cfg_.tcpPort << "\n"
    << "brisend WebSocket/HTTP: 127.0.0.1:" << cfg_.wsPort << "\n"
    << "brisend metrics:        http://127.0.0.1:" << cfg_.metricsPort << "/metrics\n"
    << "brisend diagnostics:    http://127.0.0.1:6060/debug/pprof/\n"
    << DescribeChannels();
  return o.str();
}

}  // namespace testkit
