// brisend-benchplatform: the platform around brisend for the end-to-end benchmarks: the
// local platform (fake center and parent, the parent answering guest logins at once, the
// dictionary and IP-group stub, a redis-server) plus a Kafka mock cluster that receives the
// login records. Writes brisend.yaml and thirdparty.yaml into --dir (log to a file there,
// metrics on, a kafka section naming the mock cluster) and runs until SIGINT or SIGTERM.
//
//   brisend-benchplatform --dir DIR --tcp-port N --ws-port N [--log-level info]
#include <librdkafka/rdkafka.h>
#include <librdkafka/rdkafka_mock.h>
#include <signal.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "testkit/devplatform/devplatform.h"
#include "testkit/platform/channel/channel_answers.h"

namespace {

int Usage() {
  std::fprintf(stderr,
               "usage: brisend-benchplatform --dir DIR --tcp-port N --ws-port N [--log-level L]\n");
  return 64;
}

// librdkafka's in-process mock cluster on a handle of its own.
class KafkaMock {
 public:
  KafkaMock() {
    char err[256];
    rd_kafka_conf_t* conf = rd_kafka_conf_new();
    rk_ = rd_kafka_new(RD_KAFKA_PRODUCER, conf, err, sizeof err);
    if (!rk_) throw std::runtime_error(std::string("kafka mock handle: ") + err);
    mc_ = rd_kafka_mock_cluster_new(rk_, 1);
    if (!mc_) throw std::runtime_error("kafka mock cluster cannot start");
    rd_kafka_mock_topic_create(mc_, kTopic, 4, 1);
  }
  ~KafkaMock() {
    rd_kafka_mock_cluster_destroy(mc_);
    rd_kafka_destroy(rk_);
  }
  std::string Bootstraps() const { return rd_kafka_mock_cluster_bootstraps(mc_); }
  static constexpr const char* kTopic = "brisend-events";

 private:
  rd_kafka_t* rk_ = nullptr;
  rd_kafka_mock_cluster_t* mc_ = nullptr;
};

}  // namespace

int main(int argc, char** argv) {
  sigset_t stop;
  sigemptyset(&stop);
  sigaddset(&stop, SIGINT);
  sigaddset(&stop, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &stop, nullptr);
  ::signal(SIGPIPE, SIG_IGN);

  std::string dir;
  testkit::BrisendConfig cfg;
  cfg.openCmdline = false;
  cfg.prometheusOpen = true;
  for (int i = 1; i + 1 < argc; i += 2) {
    std::string a = argv[i], v = argv[i + 1];
    if (a == "--dir") {
      dir = v;
    } else if (a == "--tcp-port") {
      cfg.tcpPort = static_cast<uint16_t>(std::atoi(v.c_str()));
    } else if (a == "--ws-port") {
      cfg.wsPort = static_cast<uint16_t>(std::atoi(v.c_str()));
    } else if (a == "--log-level") {
      cfg.logLevel = v;
    } else {
      return Usage();
    }
  }
  if (dir.empty() || cfg.tcpPort == 0 || cfg.wsPort == 0) return Usage();
  try {
    KafkaMock kafka;
    testkit::DevPlatform p(cfg);
    std::string yaml = p.ServiceYAML();
    const std::string noFile = "log: {file: \"\",";
    auto at = yaml.find(noFile);
    if (at != std::string::npos) {
      yaml.replace(at, noFile.size(), "log: {file: \"" + dir + "/brisend.log\",");
    }
    yaml += "kafka: {topic: " + std::string(KafkaMock::kTopic) + ", group: bench, brokers: [\"" +
            kafka.Bootstraps() + "\"]}\n";
    std::ofstream(dir + "/brisend.yaml", std::ios::trunc) << yaml;
    // Channel logins: the user server answers each 21770 at once; the trust-family key of the
    // load client needs a user-from code.
    auto channelLogins = std::make_shared<std::atomic<uint32_t>>(0);
    p.Parent().SetHook(testkit::kChannelLoginRequest, [channelLogins](const pactline::Message& req) {
      return std::vector<pactline::Message>{testkit::ReplyTo(
          req, testkit::kChannelLoginReply,
          testkit::DefaultLoginByOtherReply(req, channelLogins->fetch_add(1) % 100000))};
    });
    std::string tp = p.ThirdPartyYAML();
    if (tp.find("\n  facebook:") == std::string::npos) {
      auto at = tp.find("userfrom:\n");
      if (at != std::string::npos) tp.insert(at + 10, "  facebook: 60\n");
    }
    std::ofstream(dir + "/thirdparty.yaml", std::ios::trunc) << tp;
    std::printf("%skafka mock cluster:     %s\nbench platform ready\n", p.Describe().c_str(),
                kafka.Bootstraps().c_str());
    std::fflush(stdout);
    int sig = 0;
    while (sigwait(&stop, &sig) != 0) {
    }
    std::printf("guest logins answered: %u, channel logins answered: %u\n", p.GuestLogins(),
                channelLogins->load());
    std::fflush(stdout);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "brisend-benchplatform: %s\n", e.what());
    return 1;
  }
  return 0;
}
