// Each connection lives on one event loop: its read loop, its handlers, the replies handed
// to it from another loop's thread, its sends and its heartbeat loop all run on the thread
// of the loop it was accepted onto, and connections are spread over the loops.
#include <gtest/gtest.h>

#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>
#include <map>
#include <mutex>
#include <set>
#include <thread>

#include "internal/server/server.h"
#include "libs/asio_impl/loops.h"
#include "libs/pactline/strands.h"

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace srv = brisend::server;
using tcp = asio::ip::tcp;
using namespace std::chrono_literals;

namespace {

constexpr std::uint16_t kProbe = 30101;
constexpr std::uint16_t kProbeReply = 30102;
constexpr std::uint16_t kProbeAnswer = 30103;
constexpr std::uint16_t kLinkProbe = 30104;  // the same probe on a link socket

// What the handlers saw, shared with the test body.
struct Seen {
  std::mutex mu;
  std::map<asio::io_context*, std::thread::id> loopThreads;  // filled before any connection
  std::vector<std::string> wrong;                            // steps run off their loop
  std::set<asio::io_context*> homes;                         // loops that served a probe
  asiox::Loops* loops = nullptr;

  void Check(const char* step, asio::io_context* home) {
    std::lock_guard lk(mu);
    auto it = loopThreads.find(home);
    if (it == loopThreads.end() || it->second != std::this_thread::get_id())
      wrong.push_back(step);
    homes.insert(home);
  }
};
Seen g_seen;

// The probe: checks where it runs, waits for a reply posted from the first loop's thread (as
// the parent link delivers one), then answers.
asio::awaitable<void> OnProbe(pactline::SocketPtr s, pactline::Message) {
  asio::io_context* home = pactline::IoContextOf(s->GetConn().GetExecutor());
  g_seen.Check("handler", home);
  auto q = s->NewReplyQueue(kProbeReply);
  asio::post(g_seen.loops->Main(),
             [q] { q->try_send(boost::system::error_code{}, pactline::Message(kProbeReply)); });
  auto [ec, reply] = co_await q->async_receive(asio::as_tuple(asio::use_awaitable));
  g_seen.Check("reply", home);
  s->DelReplyQueue(kProbeReply);
  utils::Error err = co_await s->Send(pactline::Message(kProbeAnswer));
  g_seen.Check("send", home);
  (void)ec;
  (void)err;
}

std::vector<std::uint8_t> Encoded(std::uint16_t id) {
  auto enc = pactline::Message(id).Encode();
  EXPECT_TRUE(enc.ok());
  return enc.ok() ? enc.value() : std::vector<std::uint8_t>{};
}

// Message IDs from bytes as they come; 0 at the end of input. Keeps what it read ahead.
struct Reader {
  pactline::DecodeState st;
  std::vector<std::uint8_t> in;
  template <class Read>
  std::uint16_t Next(Read read) {
    for (;;) {
      auto r = pactline::Decode(st, in);
      if (r.err) return 0;
      if (r.consumed) in.erase(in.begin(), in.begin() + static_cast<long>(r.consumed));
      if (r.msg) return r.msg->GetHeader().MessageID;
      if (r.consumed) continue;
      std::uint8_t buf[512];
      std::size_t n = read(buf, sizeof buf);
      if (n == 0) return 0;
      in.insert(in.end(), buf, buf + n);
    }
  }
};

// A stream that notes the thread of every read and write it is asked for.
class Watched : public pactline::Stream {
 public:
  Watched(std::shared_ptr<pactline::Stream> s, asio::io_context* home)
      : s_(std::move(s)), home_(home) {}
  asio::any_io_executor GetExecutor() override { return s_->GetExecutor(); }
  asio::awaitable<void> WaitRead() override { return s_->WaitRead(); }
  std::size_t ReadSome(std::span<std::uint8_t> b, boost::system::error_code& ec) override {
    g_seen.Check("read", home_);
    return s_->ReadSome(b, ec);
  }
  asio::awaitable<boost::system::error_code> WriteAll(std::span<const std::uint8_t> d) override {
    g_seen.Check("write", home_);
    writes_.fetch_add(1);
    return s_->WriteAll(d);
  }
  std::size_t TryWrite(std::span<const std::uint8_t> d, boost::system::error_code& ec) override {
    g_seen.Check("write", home_);
    writes_.fetch_add(1);
    return s_->TryWrite(d, ec);
  }
  void Close() override { s_->Close(); }
  std::string RemoteAddress() const override { return s_->RemoteAddress(); }
  static inline std::atomic<int> writes_{0};

 private:
  std::shared_ptr<pactline::Stream> s_;
  asio::io_context* home_;
};

class LoopAffinity : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    pactline::RegHandler(kProbe, pactline::SideClient, OnProbe);
    pactline::RegHandler(kLinkProbe, pactline::SideUpstream, OnProbe);
    pactline::FreezeHandlers();
  }
  void SetUp() override {
    loops_ = std::make_unique<asiox::Loops>(3);
    g_seen.loops = loops_.get();
    asiox::Loops::SetDefault(loops_.get());
    loops_->Start();
    for (unsigned i = 0; i < loops_->Size(); ++i) {
      std::promise<std::thread::id> id;
      asio::post(loops_->At(i), [&id] { id.set_value(std::this_thread::get_id()); });
      g_seen.loopThreads[&loops_->At(i)] = id.get_future().get();
    }
  }
  void TearDown() override {
    if (fe_) fe_->Stop();
    asiox::Loops::SetDefault(nullptr);
    loops_->Stop();
    std::lock_guard lk(g_seen.mu);
    g_seen.loopThreads.clear();
    g_seen.wrong.clear();
    g_seen.homes.clear();
  }

  std::unique_ptr<asiox::Loops> loops_;
  brisend::httpserver::Mux mux_;
  std::unique_ptr<srv::FrontEnd> fe_;
};

TEST_F(LoopAffinity, ClientConnectionsStayOnTheirLoop) {
  srv::Options o;
  o.tcp_address = "127.0.0.1:0";
  o.ws_address = "127.0.0.1:0";
  o.mux = &mux_;
  o.on_ws_fatal = [](const utils::Error&) {};
  fe_ = std::make_unique<srv::FrontEnd>(loops_->Main().get_executor(), o);
  ASSERT_FALSE(fe_->Start());
  ASSERT_TRUE(fe_->WaitWSListening(20s));

  // Six connections of each transport, open at once, each asking twice.
  asio::io_context cio;
  std::vector<tcp::socket> tcps;
  std::vector<std::unique_ptr<beast::websocket::stream<tcp::socket>>> wss;
  for (int i = 0; i < 6; ++i) {
    tcps.emplace_back(cio).connect({asio::ip::make_address("127.0.0.1"), fe_->TCPPort()});
    auto ws = std::make_unique<beast::websocket::stream<tcp::socket>>(cio);
    ws->next_layer().connect({asio::ip::make_address("127.0.0.1"), fe_->WSPort()});
    ws->handshake("127.0.0.1", "/");
    ws->binary(true);
    wss.push_back(std::move(ws));
  }
  for (int round = 0; round < 2; ++round) {
    for (auto& s : tcps) asio::write(s, asio::buffer(Encoded(kProbe)));
    for (auto& ws : wss) ws->write(asio::buffer(Encoded(kProbe)));
    for (auto& s : tcps) {
      Reader r;
      EXPECT_EQ(r.Next([&](std::uint8_t* b, std::size_t n) {
                  boost::system::error_code ec;
                  return s.read_some(asio::buffer(b, n), ec);
                }),
                kProbeAnswer);
    }
    for (auto& ws : wss) {
      beast::flat_buffer buf;
      boost::system::error_code ec;
      ws->read(buf, ec);
      ASSERT_FALSE(ec) << ec.message();
      std::vector<std::uint8_t> bytes(static_cast<const std::uint8_t*>(buf.data().data()),
                                      static_cast<const std::uint8_t*>(buf.data().data()) +
                                          buf.size());
      Reader r;
      EXPECT_EQ(r.Next([&, done = false](std::uint8_t* b, std::size_t n) mutable {
                  if (done) return std::size_t{0};
                  done = true;
                  std::size_t k = std::min(n, bytes.size());
                  std::copy_n(bytes.begin(), k, b);
                  return k;
                }),
                kProbeAnswer);
    }
  }
  std::lock_guard lk(g_seen.mu);
  EXPECT_TRUE(g_seen.wrong.empty()) << g_seen.wrong.size() << " steps off their loop, first: "
                                    << g_seen.wrong.front();
  // The first loop is left to the services; connections go to the other two.
  EXPECT_EQ(g_seen.homes, (std::set<asio::io_context*>{&loops_->At(1), &loops_->At(2)}));
}

// A link socket with a heartbeat: made on one loop with another loop's executor for its
// tasks, it still runs its heartbeat loop, reads, handlers and writes on its own loop.
TEST_F(LoopAffinity, LinkHeartbeatAndHandlersRunOnTheStreamsLoop) {
  asio::io_context& home = loops_->At(1);
  tcp::acceptor acc(home, {asio::ip::make_address("127.0.0.1"), 0});
  asio::io_context cio;
  tcp::socket peer(cio);
  peer.connect(acc.local_endpoint());
  tcp::socket mine = acc.accept();  // on `home`
  Watched::writes_ = 0;
  auto s = pactline::NewSocket(std::make_unique<Watched>(pactline::NewTcpStream(std::move(mine)),
                                                         &home),
                               loops_->Main().get_executor());
  s->SetSide(pactline::SideUpstream);
  s->SetIsNeedHeartBeat(true);
  s->SetHeartbeatInterval(20ms);
  s->Start();

  asio::write(peer, asio::buffer(Encoded(kLinkProbe)));
  // Heartbeats and the probe's answer, in whatever order, until both were seen.
  bool answered = false;
  int heartbeats = 0;
  Reader r;
  while (!answered || heartbeats < 3) {
    std::uint16_t id = r.Next([&](std::uint8_t* b, std::size_t n) {
      boost::system::error_code ec;
      return peer.read_some(asio::buffer(b, n), ec);
    });
    ASSERT_NE(id, 0) << "link closed";
    if (id == kProbeAnswer) answered = true;
    if (id == pactline::MsgIDKeepAlive) ++heartbeats;
  }
  s->Close();
  std::lock_guard lk(g_seen.mu);
  EXPECT_TRUE(g_seen.wrong.empty()) << g_seen.wrong.size() << " steps off their loop, first: "
                                    << g_seen.wrong.front();
  EXPECT_EQ(g_seen.homes, (std::set<asio::io_context*>{&home}));
  EXPECT_GE(Watched::writes_.load(), 4);
}

}  // namespace
