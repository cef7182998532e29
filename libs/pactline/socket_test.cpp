// Socket and handler table over real loopback TCP connections.
#include <gtest/gtest.h>

#include <atomic>
#include <boost/asio.hpp>
#include <condition_variable>
#include <future>
#include <limits>
#include <map>
#include <mutex>
#include <set>
#include <thread>

#include "libs/pactline/socket.h"

namespace pactline {
namespace {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using Bytes = std::vector<std::uint8_t>;

constexpr std::uint16_t kEcho = 100, kUpEcho = 200, kThrow = 300, kBurst = 500, kOnStrand = 600;
constexpr int kOnStrandSends = 20;
constexpr int kBurstCount = 40;

Bytes BurstBody(int i) {
  return Bytes(9000 + i * 37, std::uint8_t(i));
}

void RegisterOnce() {
  static std::once_flag once;
  std::call_once(once, [] {
    auto echo = [](std::uint16_t replyId) {
      return [replyId](SocketPtr s, Message m) -> asio::awaitable<void> {
        Message r = NewMessage(replyId);
        r.SetBody(m.GetBody());
        r.SetRoute(m.GetRoute());
        (void)co_await s->Send(std::move(r));
      };
    };
    RegHandler(kEcho, SideClient, echo(kEcho + 1));
    RegHandler(kUpEcho, SideUpstream, echo(kUpEcho + 1));
    RegHandler(kThrow, SideClient, [](SocketPtr, Message) -> asio::awaitable<void> {
      throw std::runtime_error("boom");
      co_return;
    });
    // Sends from a coroutine on a strand of its own, and answers how many sends resumed it
    // on that strand.
    RegHandler(kOnStrand, SideClient, [](SocketPtr s, Message) -> asio::awaitable<void> {
      auto strand = asio::make_strand(s->GetTaskExecutor());
      asio::co_spawn(
          strand,
          [s, strand]() -> asio::awaitable<void> {
            std::uint8_t on = 0;
            for (int i = 0; i < kOnStrandSends; ++i) {
              Message m = NewMessage(std::uint16_t(kOnStrand + 1));
              m.SetBody(Bytes(3000, 1));
              (void)co_await s->Send(std::move(m));
              if (strand.running_in_this_thread()) ++on;
            }
            Message r = NewMessage(std::uint16_t(kOnStrand + 2));
            r.SetBody(Bytes{on});
            (void)co_await s->Send(std::move(r));
          },
          asio::detached);
      co_return;
    });
    // Many senders at once, each a message split into several packets.
    RegHandler(kBurst, SideClient, [](SocketPtr s, Message) -> asio::awaitable<void> {
      for (int i = 0; i < kBurstCount; ++i) {
        asio::co_spawn(
            s->GetTaskExecutor(),
            [s, i]() -> asio::awaitable<void> {
              Message r = NewMessage(std::uint16_t(kBurst + 1));
              r.SetBody(BurstBody(i));
              (void)co_await s->Send(std::move(r));
            },
            asio::detached);
      }
      co_return;
    });
  });
}

struct Hooks : Filter, Notify {
  std::mutex mu;
  std::condition_variable cv;
  int timeouts = 0, closes = 0, recvs = 0;
  bool dropInput = false;
  std::atomic<bool> throwOnMessage{false};
  bool OnMessage(Socket&, const Message& m) override {
    if (throwOnMessage) throw std::runtime_error("hook fault");
    return m.GetMessageID() == MsgIDKeepAlive;
  }
  bool OnRecv(Socket&, std::span<const std::uint8_t>) override {
    std::lock_guard lk(mu);
    ++recvs;
    cv.notify_all();
    return dropInput;
  }
  void OnClose(Socket&) override {
    std::lock_guard lk(mu);
    ++closes;
    cv.notify_all();
  }
  void OnReadTimeOut(Socket&) override {
    std::lock_guard lk(mu);
    ++timeouts;
    cv.notify_all();
  }
  template <class P>
  bool WaitFor(P pred) {
    std::unique_lock lk(mu);
    return cv.wait_for(lk, std::chrono::seconds(20), pred);
  }
};

// A blocking peer on the other end of the connection.
struct Peer {
  asio::io_context io;
  tcp::socket sock{io};
  DecodeState st;
  Bytes buf;

  void Send(const Message& m) { Write(m.Encode().value()); }
  void Write(const Bytes& b) { asio::write(sock, asio::buffer(b)); }
  // Next message, or nothing when the connection ended.
  std::optional<Message> Next() {
    for (;;) {
      auto r = Decode(st, buf);
      EXPECT_FALSE(r.err) << r.err.Text();
      if (r.consumed) buf.erase(buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(r.consumed));
      if (r.msg) return std::move(r.msg);
      if (r.consumed) continue;
      std::uint8_t tmp[4096];
      boost::system::error_code ec;
      std::size_t n = sock.read_some(asio::buffer(tmp), ec);
      if (ec) return std::nullopt;
      buf.insert(buf.end(), tmp, tmp + n);
    }
  }
};

struct SocketTest : ::testing::Test {
  asio::io_context io;
  asio::executor_work_guard<asio::io_context::executor_type> work{io.get_executor()};
  std::vector<std::thread> threads;
  tcp::acceptor acc{io, tcp::endpoint(asio::ip::address_v4::loopback(), 0)};
  std::shared_ptr<Hooks> hooks = std::make_shared<Hooks>();
  Peer peer;

  void SetUp() override {
    RegisterOnce();
    for (int i = 0; i < 4; ++i) threads.emplace_back([this] { io.run(); });
  }
  void TearDown() override {
    work.reset();
    io.stop();
    for (auto& t : threads) t.join();
  }
  // Connects the peer; returns the server's socket, set up by `setup`, then started.
  SocketPtr Connect(const std::function<void(Socket&)>& setup, Peer* p = nullptr) {
    if (!p) p = &peer;
    p->sock.connect(acc.local_endpoint());
    timeval tv{};
    tv.tv_sec = 20;
    setsockopt(p->sock.native_handle(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    auto s = NewSocket(NewTcpStream(acc.accept()), io.get_executor());
    s->SetFilter(hooks);
    s->SetNotify(hooks);
    s->SetHeartbeatInterval(std::chrono::seconds(0));
    setup(*s);
    s->Start();
    return s;
  }
};

Message Msg(std::uint16_t id, Bytes body) {
  Message m = NewMessage(id);
  m.SetBody(std::move(body));
  return m;
}

TEST_F(SocketTest, RunsOnlyTheRowsOfItsSide) {
  struct Case {
    SocketSide side;
    std::uint16_t runs, refused;
  } cases[] = {{SideClient, kEcho, kUpEcho}, {SideUpstream, kUpEcho, kEcho}};
  for (const auto& c : cases) {
    peer.sock = tcp::socket(peer.io);
    peer.buf.clear();
    auto s = Connect([&](Socket& s) { s.SetSide(c.side); });
    ::testing::internal::CaptureStderr();
    peer.Send(Msg(c.refused, {1}));
    peer.Send(Msg(c.runs, {2, 3}));
    auto got = peer.Next();
    ASSERT_TRUE(got);
    EXPECT_EQ(got->GetMessageID(), c.runs + 1) << "the refused ID never ran";
    EXPECT_EQ(got->GetBody(), (Bytes{2, 3}));
    std::string err = ::testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find("routerHandler : message[id:" + std::to_string(c.refused) + "] not found"),
              std::string::npos)
        << err;
    s->Close();
  }
}

TEST_F(SocketTest, SideUnsetRunsNothing) {
  auto s = Connect([](Socket&) {});
  peer.Send(Msg(kEcho, {1}));
  Message hb = NewMessage(MsgIDKeepAlive);  // consumed by the filter, never answered
  peer.Send(hb);
  s->Close();
  EXPECT_FALSE(peer.Next());
}

TEST_F(SocketTest, ThrowingHandlerEndsOnlyThatRequest) {
  auto s = Connect([](Socket& s) { s.SetSide(SideClient); });
  ::testing::internal::CaptureStderr();
  peer.Send(Msg(kThrow, {}));
  peer.Send(Msg(kEcho, {9}));
  auto got = peer.Next();
  ASSERT_TRUE(got);
  EXPECT_EQ(got->GetBody(), Bytes{9});
  // The fault is logged by the handler's task; wait for its line.
  std::string err;
  for (int i = 0; i < 2000 && err.find("panic: boom") == std::string::npos; ++i) {
    peer.Send(Msg(kEcho, {1}));
    ASSERT_TRUE(peer.Next());
    err = ::testing::internal::GetCapturedStderr();
    if (err.find("panic: boom") == std::string::npos) ::testing::internal::CaptureStderr();
  }
  EXPECT_NE(err.find("panic: boom\r\n"), std::string::npos) << err;
  EXPECT_FALSE(s->IsClosed());
}

TEST_F(SocketTest, TwoMessagesInOneWriteAndRoutedReplies) {
  auto s = Connect([](Socket& s) { s.SetSide(SideClient); });
  Message a = Msg(kEcho, Bytes(20000, 0x33));  // split into packets
  MsgBaseRoute rt;
  rt.GUID.bytes[3] = 7;
  rt.ToServer = 5;
  a.SetRoute(rt);
  Bytes wire = a.Encode().value();
  Bytes b = Msg(kEcho, {4}).Encode().value();
  wire.insert(wire.end(), b.begin(), b.end());
  peer.Write(wire);
  std::set<std::size_t> sizes;
  for (int i = 0; i < 2; ++i) {
    auto got = peer.Next();
    ASSERT_TRUE(got);
    sizes.insert(got->GetBody().size());
    if (got->GetBody().size() == 20000) {
      ASSERT_TRUE(got->GetRoute());
      EXPECT_EQ(*got->GetRoute(), rt);
    }
  }
  EXPECT_EQ(sizes, (std::set<std::size_t>{1, 20000}));
}

TEST_F(SocketTest, ConcurrentSendsNeverInterleave) {
  auto s = Connect([](Socket& s) { s.SetSide(SideClient); });
  peer.Send(Msg(kBurst, {}));
  std::set<int> seen;
  for (int i = 0; i < kBurstCount; ++i) {
    auto got = peer.Next();
    ASSERT_TRUE(got);
    ASSERT_FALSE(got->GetBody().empty());
    int idx = got->GetBody()[0];
    EXPECT_EQ(got->GetBody(), BurstBody(idx));
    seen.insert(idx);
  }
  EXPECT_EQ(seen.size(), std::size_t(kBurstCount));
}

TEST_F(SocketTest, HeartbeatTaskSendsHeartbeats) {
  auto s = Connect([](Socket& s) { s.SetHeartbeatInterval(std::chrono::milliseconds(20)); });
  for (int i = 0; i < 2; ++i) {
    auto got = peer.Next();
    ASSERT_TRUE(got);
    EXPECT_EQ(got->GetMessageID(), MsgIDKeepAlive);
    EXPECT_EQ(got->GetBody().size(), 8u);
  }
  s->Close();
}

// A sender resumes where it was (its strand), whichever thread wrote its message.
TEST_F(SocketTest, SendResumesTheSenderOnItsOwnStrand) {
  auto s = Connect([](Socket& s) { s.SetSide(SideClient); });
  peer.Send(Msg(kOnStrand, {}));
  for (int i = 0; i < kOnStrandSends; ++i) {
    auto got = peer.Next();
    ASSERT_TRUE(got);
    ASSERT_EQ(got->GetMessageID(), kOnStrand + 1);
  }
  auto got = peer.Next();
  ASSERT_TRUE(got);
  EXPECT_EQ(got->GetBody(), Bytes{std::uint8_t(kOnStrandSends)});
  s->Close();
}

// A context torn down while the heartbeat task waits frees the socket, closed or not.
TEST(SocketHeartbeat, ContextTornDownWithTheTaskWaitingFreesTheSocket) {
  for (bool closeFirst : {false, true}) {
    std::weak_ptr<Socket> seen;
    Peer p;
    {
      asio::io_context io;
      tcp::acceptor acc{io, tcp::endpoint(asio::ip::address_v4::loopback(), 0)};
      p.sock.connect(acc.local_endpoint());
      auto s = NewSocket(NewTcpStream(acc.accept()), io.get_executor());
      s->SetHeartbeatInterval(std::chrono::hours(1));
      s->Start();
      io.poll();
      if (closeFirst) s->Close();
      seen = s;
    }
    EXPECT_TRUE(seen.expired()) << "closed first: " << closeFirst;
  }
}

TEST_F(SocketTest, ReadTimeoutKeepsReadingUntilTheOwnerCloses) {
  auto s = Connect([](Socket& s) {
    s.SetSide(SideClient);
    s.SetReadTimeout(std::chrono::milliseconds(20));
  });
  ASSERT_TRUE(hooks->WaitFor([&] { return hooks->timeouts >= 2; }));
  peer.Send(Msg(kEcho, {5}));
  auto got = peer.Next();
  ASSERT_TRUE(got) << "still reading after time-outs";
  s->Close();
  s->Close();
  ASSERT_TRUE(hooks->WaitFor([&] { return hooks->closes >= 1; }));
  EXPECT_TRUE(s->GetChReplyStop()->IsSet());
  EXPECT_FALSE(peer.Next());
  EXPECT_EQ(hooks->closes, 1);
  std::promise<utils::Error> sent;
  s->SendAsync(Msg(1, {}), [&](utils::Error e) { sent.set_value(e); });
  EXPECT_EQ(sent.get_future().get().Text(), "socket closed");
}

TEST_F(SocketTest, FramingErrorEndsTheConnection) {
  auto s = Connect([](Socket& s) { s.SetSide(SideClient); });
  peer.Write(Bytes{5, 0, 1, 0, 0, 0x40, 0, 8});
  EXPECT_FALSE(peer.Next());
  ASSERT_TRUE(hooks->WaitFor([&] { return hooks->closes == 1; }));
  EXPECT_EQ(s->GetLastError().Text(), "message header length error");
}

TEST_F(SocketTest, FaultInAHookEndsOnlyThatConnection) {
  Peer first;
  auto other = Connect([](Socket& s) { s.SetSide(SideClient); }, &first);
  auto bad = std::make_shared<Hooks>();
  bad->throwOnMessage = true;
  auto s = Connect([&](Socket& s) {
    s.SetSide(SideClient);
    s.SetFilter(bad);
    s.SetNotify(bad);
  });
  ::testing::internal::CaptureStdout();
  peer.Send(Msg(kEcho, {1}));
  EXPECT_FALSE(peer.Next());
  ASSERT_TRUE(bad->WaitFor([&] { return bad->closes == 1; }));
  std::string out = ::testing::internal::GetCapturedStdout();
  EXPECT_NE(out.find("panic:hook fault\r\n"), std::string::npos) << out;
  // The other connection is untouched.
  first.Send(Msg(kEcho, {2}));
  auto got = first.Next();
  ASSERT_TRUE(got);
  EXPECT_EQ(got->GetBody(), Bytes{2});
  // Rows cannot be added once sockets run.
  ::testing::internal::CaptureStderr();
  RegHandler(999, SideClient, [](SocketPtr, Message) -> asio::awaitable<void> { co_return; });
  EXPECT_NE(::testing::internal::GetCapturedStderr().find("handler table is frozen"),
            std::string::npos);
  other->CallNotify(Msg(999, {}));  // not registered: only logged
}

TEST_F(SocketTest, FilterCanDropBufferedInput) {
  hooks->dropInput = true;
  auto s = Connect([](Socket& s) { s.SetSide(SideClient); });
  Bytes half = Msg(kEcho, {1, 2, 3}).Encode().value();
  half.resize(5);
  peer.Write(half);
  ASSERT_TRUE(hooks->WaitFor([&] { return hooks->recvs >= 1; }));
  {
    std::lock_guard lk(hooks->mu);
    hooks->dropInput = false;
  }
  peer.Send(Msg(kEcho, {7}));
  auto got = peer.Next();
  ASSERT_TRUE(got) << "the partial packet was dropped, not glued to the next one";
  EXPECT_EQ(got->GetBody(), Bytes{7});
}

TEST_F(SocketTest, SlowReaderHitsTheWriteDeadline) {
  auto s = Connect([](Socket& s) { s.SetWriteTimeout(std::chrono::milliseconds(200)); });
  utils::Error last;
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        for (int i = 0; i < 100000 && !last; ++i) last = co_await s->Send(Msg(1, Bytes(60000, 1)));
      },
      asio::use_future)
      .get();
  EXPECT_EQ(last.Text(), "write timeout");
  EXPECT_TRUE(s->IsClosed());
}

// A peer that never reads while messages keep coming: once the kernel's buffers are full
// the queue grows only to its cap, then the socket is closed and later sends are refused.
TEST_F(SocketTest, SendQueueCapClosesAPeerThatNeverReads) {
  peer.sock.open(tcp::v4());
  int small = 4096;
  setsockopt(peer.sock.native_handle(), SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
  auto s = Connect([](Socket& s) { s.SetWriteTimeout(std::chrono::seconds(60)); });
  std::mutex mu;
  std::map<std::string, int> results;
  std::atomic<int> answered{0};
  constexpr int kSends = 3000;  // 24 MB: more than the kernel holds and the cap together
  // Queued from the stream's executor, where the writer runs at once: what the kernel takes
  // goes out before the queue fills. (From another thread the queue may reach its cap before
  // the writer first runs; then nothing at all is written.)
  std::promise<void> queued;
  asio::post(s->GetConn().GetExecutor(), [&] {
    for (int i = 0; i < kSends; ++i) {
      s->SendAsync(Msg(1, Bytes(8000, 1)), [&](utils::Error e) {
        std::lock_guard lk(mu);
        ++results[e ? e.Text() : "ok"];
        ++answered;
      });
    }
    queued.set_value();
  });
  queued.get_future().wait();
  EXPECT_TRUE(hooks->WaitFor([&] { return hooks->closes == 1; }));
  EXPECT_TRUE(s->IsClosed());
  // Every send hears its result; none waits for the (long) write deadline.
  for (int i = 0; i < 200 && answered < kSends; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  std::lock_guard lk(mu);
  EXPECT_EQ(answered.load(), kSends);
  EXPECT_EQ(results["send queue full"], 1);
  EXPECT_GT(results["socket closed"], 0);
  EXPECT_GT(results["ok"], 0);
}

// Without a write deadline (the upstream links), a reader that stalls for a while only delays
// the queued messages, up to a cap of the owner's choosing: all arrive, in order, and the
// socket stays open.
TEST_F(SocketTest, WithoutAWriteDeadlineAStalledReaderOnlyDelays) {
  peer.sock.open(tcp::v4());
  int small = 4096;
  setsockopt(peer.sock.native_handle(), SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
  auto s = Connect([](Socket& s) {
    s.SetWriteTimeout(std::chrono::nanoseconds(0));
    s.SetMaxQueuedBytes(std::size_t{16} << 20);
  });
  constexpr int kSends = 400;  // 3.2 MB: more than the kernel holds and the default cap
  std::atomic<int> ok{0}, failed{0};
  for (int i = 0; i < kSends; ++i) {
    s->SendAsync(Msg(1, Bytes(8000, std::uint8_t(i))),
                 [&](utils::Error e) { ++(e ? failed : ok); });
  }
  // The stall: longer than a write deadline would have allowed in the test above.
  std::this_thread::sleep_for(std::chrono::milliseconds(400));
  EXPECT_FALSE(s->IsClosed());
  for (int i = 0; i < kSends; ++i) {
    auto got = peer.Next();
    ASSERT_TRUE(got) << i;
    ASSERT_EQ(got->GetBody().front(), std::uint8_t(i));
  }
  EXPECT_FALSE(s->IsClosed());
  EXPECT_EQ(failed.load(), 0);
  s->Close();
}

TEST_F(SocketTest, ReplyQueuesAndContext) {
  auto s = Connect([](Socket&) {});
  auto q = s->NewReplyQueue(0x7001);
  EXPECT_EQ(s->NewReplyQueue(0x7001), q);
  EXPECT_EQ(s->GetReplyQueue(0x7001), q);
  EXPECT_EQ(s->GetReplyQueue(0x7002), nullptr);
  EXPECT_TRUE(q->try_send(boost::system::error_code{}, Msg(0x7001, {1})));
  EXPECT_FALSE(q->try_send(boost::system::error_code{}, Msg(0x7001, {2}))) << "one slot";
  s->DelReplyQueue(0x7001);
  EXPECT_EQ(s->GetReplyQueue(0x7001), nullptr);
  s->SetContext(std::make_shared<int>(42));
  auto ctx = s->GetContext<int>();
  ASSERT_NE(ctx, nullptr);
  EXPECT_EQ(*ctx, 42);
  EXPECT_EQ(s->GetContext<long>(), nullptr) << "a record of another type is not handed out";
  s->SetContext(nullptr);
  EXPECT_EQ(s->GetContext<int>(), nullptr);
  EXPECT_EQ(s->GetRemoteIP(), 0x7F000001u);
  EXPECT_EQ(s->GetRemoteIPStr(), "127.0.0.1");
  s->SetIsWebsocket(true);
  s->SetRemoteIP(0x0A010203);
  EXPECT_EQ(s->GetRemoteIPStr(), "10.1.2.3");
  // On WebSocket connections bodies go out unpacked.
  std::promise<utils::Error> sent;
  s->SendAsync(Msg(77, {1, 2, 3}), [&](utils::Error e) { sent.set_value(e); });
  EXPECT_FALSE(sent.get_future().get());
  auto got = peer.Next();
  ASSERT_TRUE(got);
  EXPECT_EQ(got->GetHeader().Flag, 0x40);
  EXPECT_EQ(got->GetBody(), (Bytes{1, 2, 3}));
  s->Close();
}

}  // namespace
}  // namespace pactline

namespace pactline {
namespace {

// A stream that keeps the default (coroutine) AsyncWaitRead, as a stream of another
// transport might: read time-outs and Run() must work the same over it.
class PlainStream : public Stream {
 public:
  explicit PlainStream(std::shared_ptr<Stream> inner) : inner_(std::move(inner)) {}
  boost::asio::any_io_executor GetExecutor() override { return inner_->GetExecutor(); }
  boost::asio::awaitable<void> WaitRead() override { return inner_->WaitRead(); }
  std::size_t ReadSome(std::span<std::uint8_t> b, boost::system::error_code& ec) override {
    return inner_->ReadSome(b, ec);
  }
  boost::asio::awaitable<boost::system::error_code> WriteAll(
      std::span<const std::uint8_t> d) override {
    return inner_->WriteAll(d);
  }
  void Close() override { inner_->Close(); }
  std::string RemoteAddress() const override { return inner_->RemoteAddress(); }

 private:
  std::shared_ptr<Stream> inner_;
};

TEST_F(SocketTest, RunOverAStreamWithTheDefaultWait) {
  peer.sock.connect(acc.local_endpoint());
  auto s = NewSocket(std::make_unique<PlainStream>(NewTcpStream(acc.accept())), io.get_executor());
  s->SetFilter(hooks);
  s->SetNotify(hooks);
  s->SetSide(SideClient);
  s->SetHeartbeatInterval(std::chrono::seconds(0));
  s->SetReadTimeout(std::chrono::milliseconds(20));
  auto done = asio::co_spawn(io, s->Run(), asio::use_future);
  ASSERT_TRUE(hooks->WaitFor([&] { return hooks->timeouts >= 2; }));
  peer.Send(Msg(kEcho, {6}));
  auto got = peer.Next();
  ASSERT_TRUE(got) << "no input lost to a cancelled wait";
  EXPECT_EQ(got->GetBody(), Bytes{6});
  peer.sock.close();
  done.get();  // Run returns once the peer has gone and the socket is closed
  EXPECT_EQ(hooks->closes, 1);
  EXPECT_TRUE(s->IsClosed());
  EXPECT_EQ(s->GetLastError().Text(), "EOF");
}

// After each read the socket re-arms its receive from a deferred task. A context destroyed
// before that task runs must still let the socket go (and with it the stream it owns).
TEST(SocketRearm, ContextDestroyedWithARearmPendingLetsTheSocketGo) {
  RegisterOnce();
  auto hooks = std::make_shared<Hooks>();
  std::weak_ptr<Socket> weak;
  Peer peer;
  {
    asio::io_context io;
    tcp::acceptor acc(io, tcp::endpoint(asio::ip::address_v4::loopback(), 0));
    peer.sock.connect(acc.local_endpoint());
    auto s = NewSocket(NewTcpStream(acc.accept()), io.get_executor());
    s->SetFilter(hooks);
    s->SetNotify(hooks);
    s->SetSide(SideClient);
    s->SetHeartbeatInterval(std::chrono::seconds(0));
    s->Start();
    weak = s;
    s.reset();
    peer.Send(Message(MsgIDKeepAlive));  // consumed by the filter: nothing else holds the socket
    auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (std::chrono::steady_clock::now() < until) {
      {
        std::lock_guard lk(hooks->mu);
        if (hooks->recvs > 0) break;
      }
      io.run_one_for(std::chrono::milliseconds(50));
    }
    ASSERT_EQ(hooks->recvs, 1);
    EXPECT_FALSE(weak.expired()) << "the pending re-arm holds the socket";
  }
  EXPECT_TRUE(weak.expired());
  EXPECT_EQ(hooks->closes, 0);
}

// Many senders on one socket at once, as every loop sends on the upstream links: half are
// plain threads queueing with SendAsync, half are coroutines on loops of their own awaiting
// each Send. Each message carries its sender and sequence number, and a fill both decide.
constexpr std::uint16_t kStress = 700;

Bytes StressBody(int sender, int seq) {
  Bytes b(8 + static_cast<std::size_t>((seq * 131 + sender * 977) % 6000),
          std::uint8_t(sender * 31 + seq));
  for (int i = 0; i < 4; ++i) {
    b[i] = std::uint8_t(sender >> (8 * i));
    b[4 + i] = std::uint8_t(seq >> (8 * i));
  }
  return b;
}

std::pair<int, int> StressIds(const Bytes& b) {
  if (b.size() < 8) return {-1, -1};
  int sender = 0, seq = 0;
  for (int i = 0; i < 4; ++i) {
    sender |= b[i] << (8 * i);
    seq |= b[4 + i] << (8 * i);
  }
  return {sender, seq};
}

// The results the senders heard.
struct Tally {
  explicit Tally(int senders) : ok(static_cast<std::size_t>(senders)) {}
  std::mutex mu;
  std::condition_variable cv;
  std::map<std::string, int> texts;
  std::vector<int> ok;  // per sender
  int answered = 0;
  void Answer(int sender, const utils::Error& e) {
    std::lock_guard lk(mu);
    ++texts[e ? e.Text() : "ok"];
    if (!e) ++ok[static_cast<std::size_t>(sender)];
    ++answered;
    cv.notify_all();
  }
  bool WaitAnswered(int n) {
    std::unique_lock lk(mu);
    return cv.wait_for(lk, std::chrono::seconds(60), [&] { return answered == n; });
  }
};

// The peer's check: each sender's messages arrive whole and in the order sent.
struct InOrder {
  explicit InOrder(int senders) : next(static_cast<std::size_t>(senders), 0) {}
  std::vector<int> next;  // per sender, the sequence number expected next
  std::string last;       // what was wrong
  bool Take(const Message& m) {
    auto [sender, seq] = StressIds(m.GetBody());
    if (m.GetMessageID() != kStress || sender < 0 || sender >= static_cast<int>(next.size())) {
      last = "not a stress message";
      return false;
    }
    if (seq != next[static_cast<std::size_t>(sender)] || m.GetBody() != StressBody(sender, seq)) {
      last = "sender " + std::to_string(sender) + ": got " + std::to_string(seq) + ", expected " +
             std::to_string(next[static_cast<std::size_t>(sender)]);
      return false;
    }
    ++next[static_cast<std::size_t>(sender)];
    return true;
  }
  // Takes up to `count` messages, or until the connection ends, closing the socket after
  // `closeAfter` of them (never when negative). False at the first one out of order.
  bool Read(Peer& peer, Socket& s, int count, int closeAfter) {
    for (int n = 0; n < count; ++n) {
      if (n == closeAfter) s.Close();
      auto got = peer.Next();
      if (!got) {
        if (closeAfter >= 0) return true;  // the end that the close brings
        last = "connection ended";
        return false;
      }
      if (!Take(*got)) return false;
    }
    return true;
  }
};

// Runs the senders until each has sent all its messages (a failed send does not stop one).
void RunSenders(const SocketPtr& s, Tally& t, int senders, int perSender) {
  std::vector<std::thread> ts;
  std::vector<std::unique_ptr<asio::io_context>> loops;
  for (int i = 0; i < senders; ++i) {
    if (i % 2 == 0) {
      ts.emplace_back([&s, &t, i, perSender] {
        for (int seq = 0; seq < perSender; ++seq)
          s->SendAsync(Msg(kStress, StressBody(i, seq)),
                       [&t, i](utils::Error e) { t.Answer(i, e); });
      });
      continue;
    }
    auto& loop = *loops.emplace_back(std::make_unique<asio::io_context>());
    asio::co_spawn(
        loop,
        [&s, &t, i, perSender]() -> asio::awaitable<void> {
          for (int seq = 0; seq < perSender; ++seq) {
            Message m = Msg(kStress, StressBody(i, seq));
            utils::Error e = co_await s->Send(std::move(m));
            t.Answer(i, e);
          }
        },
        asio::detached);
    ts.emplace_back([&loop] { loop.run(); });
  }
  for (auto& th : ts) th.join();
}

TEST_F(SocketTest, ManySendersOnOneSocketKeepEachSendersOrder) {
  constexpr int kSenders = 8, kPer = 1500;
  auto s = Connect([](Socket& s) { s.SetMaxQueuedBytes(std::size_t{256} << 20); });
  Tally t(kSenders);
  std::thread run([&] { RunSenders(s, t, kSenders, kPer); });
  InOrder order(kSenders);
  bool intact = order.Read(peer, *s, kSenders * kPer, -1);
  if (!intact) s->Close();  // lets the senders end
  run.join();
  ASSERT_TRUE(intact) << order.last;
  ASSERT_TRUE(t.WaitAnswered(kSenders * kPer));
  EXPECT_EQ(t.texts, (std::map<std::string, int>{{"ok", kSenders * kPer}}));
  EXPECT_FALSE(s->IsClosed());
  s->Close();
}

// A peer that never reads, with many senders: the queue stops at its cap, the socket closes
// once, and every send hears its result.
TEST_F(SocketTest, SendQueueCapHoldsWithManySenders) {
  constexpr int kSenders = 8, kPer = 400;  // 8 x 400 x ~3 kB: more than the kernel and the cap
  peer.sock.open(tcp::v4());
  int small = 4096;
  setsockopt(peer.sock.native_handle(), SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
  auto s = Connect([](Socket& s) {
    s.SetWriteTimeout(std::chrono::seconds(60));
    s.SetMaxQueuedBytes(std::size_t{256} << 10);
  });
  Tally t(kSenders);
  RunSenders(s, t, kSenders, kPer);
  ASSERT_TRUE(t.WaitAnswered(kSenders * kPer));
  EXPECT_TRUE(hooks->WaitFor([&] { return hooks->closes == 1; }));
  EXPECT_TRUE(s->IsClosed());
  std::lock_guard lk(t.mu);
  EXPECT_GE(t.texts["send queue full"], 1);
  EXPECT_GT(t.texts["socket closed"], 0);
  // Some may be "ok" (what the kernel took before the queue filled up, none when the senders
  // filled it first); besides these, only the message being written when the socket closed
  // fails otherwise.
  EXPECT_LE(t.texts.size(), 4u);
}

// Closing while the senders are busy: every send is answered, and the peer has received
// exactly the messages answered "ok", each sender's in order and without a gap.
TEST_F(SocketTest, CloseWhileManySendersSend) {
  constexpr int kSenders = 8, kPer = 1500;
  auto s = Connect([](Socket& s) { s.SetMaxQueuedBytes(std::size_t{256} << 20); });
  Tally t(kSenders);
  std::thread run([&] { RunSenders(s, t, kSenders, kPer); });
  InOrder order(kSenders);
  bool intact = order.Read(peer, *s, std::numeric_limits<int>::max(), kSenders * kPer / 4);
  s->Close();
  run.join();
  ASSERT_TRUE(intact) << order.last;
  ASSERT_TRUE(t.WaitAnswered(kSenders * kPer));
  std::lock_guard lk(t.mu);
  EXPECT_EQ(t.ok, order.next);
  EXPECT_GT(t.texts["socket closed"], 0);
  EXPECT_EQ(t.texts.count("send queue full"), 0u);
  EXPECT_LE(t.texts.size(), 3u);  // ok, "socket closed", and the write cut short, if any
}

// A context destroyed with messages queued frees them (and the socket) without answering:
// with the writer never run, and with the writer waiting in the middle of a message.
TEST(SocketSend, ContextDestroyedWithSendsQueuedFreesThem) {
  for (bool writerWaits : {false, true}) {
    std::weak_ptr<Socket> weak;
    std::atomic<int> answered{0};
    Peer p;
    int small = 4096;
    p.sock.open(tcp::v4());
    setsockopt(p.sock.native_handle(), SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
    {
      asio::io_context io;
      tcp::acceptor acc{io, tcp::endpoint(asio::ip::address_v4::loopback(), 0)};
      p.sock.connect(acc.local_endpoint());
      auto s = NewSocket(NewTcpStream(acc.accept()), io.get_executor());
      s->SetHeartbeatInterval(std::chrono::seconds(0));
      s->SetMaxQueuedBytes(std::size_t{64} << 20);
      if (writerWaits) {
        // More than the kernel takes: the writer goes on waiting for the peer to read.
        std::atomic<int> written{0};
        for (int i = 0; i < 200; ++i)
          s->SendAsync(Msg(1, Bytes(60000, 1)),
                       [&](utils::Error e) { ++(e ? answered : written); });
        io.poll();
        ASSERT_GT(written.load(), 0);
        ASSERT_LT(written.load(), 200);
        ASSERT_EQ(answered.load(), 0);
        // A sender suspended in the queue (holding no reference to the socket, which would
        // keep both alive) is freed with its message.
        asio::co_spawn(
            io,
            [raw = s.get()]() -> asio::awaitable<void> {
              Message m = Msg(1, Bytes(10, 3));
              (void)co_await raw->Send(std::move(m));
            },
            asio::detached);
        io.poll();
      }
      for (int i = 0; i < 50; ++i)
        s->SendAsync(Msg(1, Bytes(100, 2)), [&](utils::Error) { ++answered; });
      weak = s;
    }
    EXPECT_TRUE(weak.expired()) << "writer waits: " << writerWaits;
    EXPECT_EQ(answered.load(), 0) << "writer waits: " << writerWaits;
  }
}

}  // namespace
}  // namespace pactline
