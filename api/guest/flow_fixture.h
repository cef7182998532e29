// In-process fixture for the login handlers: the real front end on loopback TCP and
// WebSocket ports, the real center and parent links dialled to the fake platform servers,
// the fake user and database servers behind the parent, and the record writer on a real
// producer against librdkafka's mock cluster. Tests drive it with message-protocol clients.
#pragma once

#include <gtest/gtest.h>
#include <librdkafka/rdkafka.h>
#include <librdkafka/rdkafka_mock.h>
#include <sys/socket.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/asio/write.hpp>
#include <chrono>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "api/checkversion/v1/check_version.h"
#include "api/checkversion/v2/check_version.h"
#include "api/guest/guest.h"
#include "configs/configs.h"
#include "internal/center/link.h"
#include "internal/hall/hall.h"
#include "internal/httpserver/mux.h"
#include "internal/pkg/kafka/producer.h"
#include "internal/pkg/log/log.h"
#include "internal/pkg/record/writers.h"
#include "internal/server/server.h"
#include "libs/pactline/des.h"
#include "testkit/platform/core_answers.h"
#include "testkit/platform/platform.h"

namespace brisend::guest::flow {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using Bytes = std::vector<uint8_t>;
using namespace std::chrono_literals;

inline constexpr uint32_t kLoginServerID = 4242;
inline constexpr uint32_t kUserServerID = 21;

template <class Pred>
bool Eventually(Pred p) {
  for (int i = 0; i < 4000; ++i) {
    if (p()) return true;
    std::this_thread::sleep_for(5ms);
  }
  return p();
}

inline void Put16(Bytes& b, size_t at, uint16_t v) {
  b[at] = v & 0xFF;
  b[at + 1] = v >> 8;
}
inline void Put32(Bytes& b, size_t at, uint32_t v) {
  for (int i = 0; i < 4; ++i) b[at + i] = (v >> (8 * i)) & 0xFF;
}
inline uint32_t Get32(const Bytes& b, size_t at) {
  return b[at] | b[at + 1] << 8 | b[at + 2] << 16 | static_cast<uint32_t>(b[at + 3]) << 24;
}
inline uint16_t Get16(const Bytes& b, size_t at) {
  return static_cast<uint16_t>(b[at] | b[at + 1] << 8);
}

// Message 19: version 7, application 3, channel 4, the client type, the device code and an
// optional login domain.
inline Bytes Handshake19(uint16_t clientType = 4, std::string device = "abc",
                         std::string domain = "", uint32_t appID = 3) {
  Bytes b(60, 0);
  b[0] = 7;
  Put32(b, 8, appID);
  Put32(b, 12, 4);
  Put16(b, 16, clientType);
  std::copy(device.begin(), device.end(), b.begin() + 18);
  if (!domain.empty()) {
    b.insert(b.end(), domain.begin(), domain.end());
    b.push_back(0);
  }
  return b;
}

// Message 9: 8 key bytes and the enciphered MsgLoginByGuest.
inline Bytes Guest9(std::array<uint8_t, 16> device = {0x0A, 0x1B}, uint16_t clientType = 4) {
  Bytes key = {9, 8, 7, 6, 5, 4, 3, 2};
  Bytes plain(24, 0);
  std::copy(device.begin(), device.end(), plain.begin());
  Put16(plain, 16, clientType);
  plain[18] = 1;
  auto des = pactline::NewDes();
  auto c = des.Encrypt(plain, key);
  Bytes b = key;
  b.insert(b.end(), c->begin(), c->begin() + 24);
  return b;
}

// Message 14 with device code "dev", nickname "nick", application 3.
inline Bytes Alloc14(uint32_t appID = 3) {
  Bytes b(136, 0);
  std::string dev = "dev";
  std::copy(dev.begin(), dev.end(), b.begin());
  std::u16string nick = u"nick";
  for (size_t i = 0; i < nick.size(); ++i) Put16(b, 42 + 2 * i, nick[i]);
  Put32(b, 114, 7);
  Put32(b, 118, 2);
  Put32(b, 122, appID);
  Put32(b, 126, 4);
  b[130] = 2;
  return b;
}

// A blocking message-protocol client over TCP with a 20 s read deadline.
class Client {
 public:
  explicit Client(uint16_t port) : sock_(io_) {
    sock_.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port));
    timeval tv{20, 0};
    setsockopt(sock_.native_handle(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  }
  void Send(uint16_t id, const Bytes& body) {
    pactline::Message m(id);
    m.SetBody(body);
    Send(m);
  }
  void Send(const pactline::Message& m) {
    auto bytes = m.Encode();
    asio::write(sock_, asio::buffer(*bytes));
  }
  // The next message; nothing when the connection ended (or the deadline passed).
  std::optional<pactline::Message> Read() {
    for (;;) {
      auto r = pactline::Decode(st_, in_);
      if (r.err) return std::nullopt;
      if (r.consumed) {
        in_.erase(in_.begin(), in_.begin() + static_cast<long>(r.consumed));
        if (r.msg) return r.msg;
        continue;
      }
      uint8_t buf[2048];
      boost::system::error_code ec;
      size_t n = sock_.read_some(asio::buffer(buf), ec);
      if (ec || n == 0) return std::nullopt;
      in_.insert(in_.end(), buf, buf + n);
    }
  }
  std::optional<pactline::Message> Call(uint16_t id, const Bytes& body) {
    Send(id, body);
    return Read();
  }
  // Handshake 19; returns the connection GUID of the reply.
  pactline::UUID Hello(uint16_t clientType = 4, std::string device = "abc") {
    auto r = Call(19, Handshake19(clientType, device));
    pactline::UUID g;
    if (r && r->GetBody().size() == 17 && r->GetBody()[0] == 0)
      std::copy_n(r->GetBody().begin() + 1, 16, g.bytes.begin());
    return g;
  }
  void Close() {
    boost::system::error_code ec;
    sock_.shutdown(tcp::socket::shutdown_both, ec);
    sock_.close(ec);
  }

 private:
  asio::io_context io_;
  tcp::socket sock_;
  pactline::DecodeState st_;
  Bytes in_;
};

// librdkafka's in-process mock cluster with the topic "events".
class MockCluster {
 public:
  MockCluster() {
    char err[256];
    rk_ = rd_kafka_new(RD_KAFKA_PRODUCER, rd_kafka_conf_new(), err, sizeof err);
    mc_ = rd_kafka_mock_cluster_new(rk_, 1);
    rd_kafka_mock_topic_create(mc_, "events", 1, 1);
  }
  ~MockCluster() {
    rd_kafka_mock_cluster_destroy(mc_);
    rd_kafka_destroy(rk_);
  }
  std::string Bootstraps() const { return rd_kafka_mock_cluster_bootstraps(mc_); }

 private:
  rd_kafka_t* rk_ = nullptr;
  rd_kafka_mock_cluster_t* mc_ = nullptr;
};

// The process's I/O context for these tests. It is never destroyed: the center link state is a
// process-wide object that keeps its sockets (and their channels) until exit, and those must
// not outlive their I/O context.
inline asio::io_context& TestIO() {
  static auto* io = new asio::io_context;
  return *io;
}

class Flow : public ::testing::Test {
 protected:
  void SetUp() override {
    io_.restart();
    log::SetLevel("debug");
    center::Register();
    checkversion::v1::Register();
    checkversion::v2::Register();
    guest::Register();
    guest::SetReplyWait(10s);
    guest::SetWeightFunc([this](std::string device) -> asio::awaitable<int64_t> {
      std::lock_guard lk(mu_);
      weightAsked_.push_back(device);
      co_return 0;
    });

    configs::EnvOpt opt;
    opt.Brand = configs::EntityBrand{};
    opt.Brand->ID = 2;
    configs::SetEnvOpt(opt);

    for (int i = 0; i < 2; ++i) threads_.emplace_back([this] { io_.run(); });

    // Links: center answers with our login-server ID and the parent's address.
    testkit::CenterReply reply;
    reply.id = kLoginServerID;
    reply.parentIP = u"127.0.0.1";
    reply.parentPort = parent_.Port();
    center_.SetRegisterAnswer(testkit::RegisterAnswer::Reply(reply.Encode()));
    center::Settings s;
    s.centerIP = "127.0.0.1";
    s.centerPort = center_.Port();
    s.password = "center-pw";
    s.localName = "login-test";
    s.replyTimeout = 20s;
    links_->SetExit([](int) {});
    links_->Configure(s, io_.get_executor(), &hall::Default());
    auto err = asio::co_spawn(io_, links_->DialCenterAndParent(), asio::use_future).get();
    ASSERT_FALSE(err) << err.Text();
    links_->SetUserServer(center::CommonServer{kUserServerID, 3, 0x0A000009, 9000});

    SetHalls({8001});

    // Records: a real producer on the mock cluster.
    auto p = kafka::NewAsyncHashProducer(
        {kafka_.Bootstraps()}, 10s,
        [this](const kafka::Message& m) {
          std::lock_guard lk(mu_);
          delivered_.push_back(m.value);
        },
        [](const kafka::Message&, const ::utils::Error&) {});
    ASSERT_TRUE(p) << p.error().Text();
    producer_ = *p;
    record::SetOutput(record::Output{true, "events", [this](const std::string& t, std::string v) {
                                       return producer_->SendMessage(t, v);
                                     }});

    server::Options o;
    o.tcp_address = "127.0.0.1:0";
    o.ws_address = "127.0.0.1:0";
    o.mux = &mux_;
    o.on_ws_fatal = [](const ::utils::Error&) {};
    front_ = std::make_unique<server::FrontEnd>(io_.get_executor(), o);
    ASSERT_FALSE(front_->Start());
    ASSERT_TRUE(front_->WaitWSListening(20s));
  }

  void TearDown() override {
    record::SetOutput(record::Output{});
    if (producer_) producer_->Stop();
    if (front_) front_->Stop();
    if (auto s = links_->GetCenterSocket()) s->Close();
    if (auto s = links_->GetParentSocket()) s->Close();
    work_.reset();
    io_.stop();
    for (auto& t : threads_) t.join();
  }

  // Every dispatch gives hall address 10.0.0.5 and ports[hash % size].
  void SetHalls(std::vector<uint16_t> ports, std::string ip = "10.0.0.5") {
    hall::Options h;
    h.ip = std::move(ip);
    h.ports = std::move(ports);
    hall::Default().Init(h);
  }

  std::vector<std::string> Delivered() {
    std::lock_guard lk(mu_);
    return delivered_;
  }
  std::vector<std::string> WeightAsked() {
    std::lock_guard lk(mu_);
    return weightAsked_;
  }
  bool Logged(const std::string& text) {
    return Eventually([&] { return cap_.Text().find(text) != std::string::npos; });
  }

  log::Capture cap_;
  asio::io_context& io_ = TestIO();
  std::optional<asio::executor_work_guard<asio::io_context::executor_type>> work_{
      io_.get_executor()};
  std::vector<std::thread> threads_;
  testkit::FakeUpstream center_;
  testkit::FakeUpstream parent_;
  testkit::CoreAnswers core_{parent_};
  std::shared_ptr<center::Links> links_ = center::Default();
  MockCluster kafka_;
  std::shared_ptr<kafka::AsyncProducer> producer_;
  httpserver::Mux mux_;
  std::unique_ptr<server::FrontEnd> front_;
  std::mutex mu_;
  std::vector<std::string> delivered_;
  std::vector<std::string> weightAsked_;
};

}  // namespace brisend::guest::flow
