// Session-record pool and reply-channel registry; the size of what an idle connection holds.
#include <gtest/gtest.h>

#include <atomic>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <memory>
#include <thread>
#include <vector>

#include "internal/server/node_context.h"
#include "internal/websocket/conn.h"

namespace srv = brisend::server;

namespace {
pactline::UUID Guid(std::uint8_t b) {
  pactline::UUID u;
  u.bytes.fill(b);
  return u;
}
}  // namespace

TEST(NodeContext, DeviceCodeAndResetRules) {
  std::vector<std::uint8_t> dev50(50, 0xAB);
  auto nc = srv::NewNodeContext(Guid(1), 7, 8, 9, 10, "h.example", dev50, true, 0x0A000001);
  EXPECT_EQ(nc->DeviceCode, (std::array<std::uint8_t, 42>{
                                0xAB, 0xAB, 0xAB, 0xAB, 0xAB, 0xAB, 0xAB, 0xAB, 0xAB, 0xAB, 0xAB,
                                0xAB, 0xAB, 0xAB, 0xAB, 0xAB, 0xAB, 0xAB, 0xAB, 0xAB, 0xAB, 0xAB,
                                0xAB, 0xAB, 0xAB, 0xAB, 0xAB, 0xAB, 0xAB, 0xAB, 0xAB, 0xAB, 0xAB,
                                0xAB, 0xAB, 0xAB, 0xAB, 0xAB, 0xAB, 0xAB, 0xAB, 0xAB}));
  boost::asio::io_context io;
  auto done = std::make_shared<asiox::Event>(io.get_executor());
  nc->Done = done;
  srv::NodeContext* raw = nc.get();
  srv::PutNodeContext(nc);
  EXPECT_EQ(nc, nullptr);
  PutNodeContext(nc);  // null: nothing

  // The same record may come back: GUID, Host, IsWebsocket, Done kept, the rest zero.
  auto again = srv::GetNodeContext();
  if (again.get() == raw) {
    EXPECT_EQ(again->GUID, Guid(1));
    EXPECT_EQ(again->Host, "h.example");
    EXPECT_TRUE(again->IsWebsocket);
    EXPECT_EQ(again->Done, done);
    EXPECT_EQ(again->Version, 0u);
    EXPECT_EQ(again->AppID, 0u);
    EXPECT_EQ(again->IP, 0u);
  }
  srv::PutNodeContext(again);

  // A 10-byte code on a pooled record: bytes 10..41 are zero.
  std::vector<std::uint8_t> dev10(10, 0x11);
  auto nc2 = srv::NewNodeContext(Guid(2), 1, 2, 3, 4, "", dev10, false, 0, nullptr);
  for (std::size_t i = 0; i < 42; ++i) EXPECT_EQ(nc2->DeviceCode[i], i < 10 ? 0x11 : 0) << i;
  EXPECT_EQ(nc2->Done, nullptr);  // an absent stop signal passed explicitly
}

TEST(NodeContext, RecordInUseIsNeverHandedOut) {
  // A handler still holds the record after the connection gave it back.
  auto nc = srv::NewNodeContext(Guid(3), 1, 1, 1, 1, "x", {}, false, 1);
  auto handler_copy = nc;
  srv::PutNodeContext(nc);
  std::vector<srv::NodeContextPtr> others;
  for (int i = 0; i < 64; ++i) {
    others.push_back(srv::GetNodeContext());
    EXPECT_NE(others.back().get(), handler_copy.get());
  }
  EXPECT_EQ(handler_copy->AppID, 1u);  // untouched while in use
  srv::NodeContext* raw = handler_copy.get();
  handler_copy.reset();  // last user lets go: freed, or back in the pool cleared
  auto back = srv::GetNodeContext();
  if (back.get() == raw) {
    EXPECT_EQ(back->AppID, 0u);
  }
}

TEST(ReplyChannel, SlotsPerGuidAndId) {
  boost::asio::io_context io;
  auto g = Guid(0x40), other = Guid(0x41);
  auto q1 = srv::NewReplyChannel(g, 21742, io.get_executor());
  auto q1b = srv::NewReplyChannel(g, 21742, io.get_executor());
  EXPECT_EQ(q1, q1b);
  auto q2 = srv::NewReplyChannel(g, 20489, io.get_executor());
  EXPECT_NE(q1, q2);
  auto s1 = srv::GetReplyChannel(g, 21742);
  auto s2 = srv::GetReplyChannel(g, 20489);
  ASSERT_TRUE(s1 && s2);
  EXPECT_EQ(s1->ReplyChan, q1);
  EXPECT_EQ(s2->ReplyChan, q2);
  EXPECT_EQ(s1->MessageIDStr(), "21742");
  EXPECT_FALSE(srv::GetReplyChannel(g, 1));
  EXPECT_FALSE(srv::GetReplyChannel(other, 21742));

  // After removal the registry knows nothing, but a copy still delivers.
  srv::DelReplyChannel(g);
  EXPECT_FALSE(srv::GetReplyChannel(g, 21742));
  EXPECT_TRUE(s1->ReplyChan->try_send(boost::system::error_code{}, pactline::Message(21742)));
  // A second reply before the first is taken is refused.
  EXPECT_FALSE(s1->ReplyChan->try_send(boost::system::error_code{}, pactline::Message(21742)));
}

TEST(ReplyChannel, LateReplyIsNotTakenByTheNextRequest) {
  boost::asio::io_context io;
  auto g = Guid(0x50);
  auto q = srv::NewReplyChannel(g, 21742, io.get_executor());
  auto first = srv::GetReplyChannel(g, 21742);
  ASSERT_TRUE(first);
  // The waiter gave up; its reply arrives afterwards and fills the slot.
  EXPECT_TRUE(first->ReplyChan->try_send(boost::system::error_code{}, pactline::Message(21742)));
  // The next request registers again before sending: the slot is empty and renewed.
  auto q2 = srv::NewReplyChannel(g, 21742, io.get_executor());
  EXPECT_EQ(q2, q);
  EXPECT_FALSE(q2->try_receive([](boost::system::error_code, pactline::Message) {}));
  auto second = srv::GetReplyChannel(g, 21742);
  ASSERT_TRUE(second);
  EXPECT_GE(second->Created, first->Created);
  srv::DelReplyChannel(g);
}

// An idle handshaken connection holds one Socket, one session record and one stop signal,
// and over WebSocket one Conn as the Socket's stream (the TCP stream is pinned where it is
// defined). Each is a heap block: 16 bytes more on one of them is one malloc size class more
// per connection, so a member added without care shows here first.
TEST(IdleConnection, PerConnectionObjectsStaySmall) {
  EXPECT_LE(sizeof(pactline::Socket), 376u);
  EXPECT_LE(sizeof(pactline::DecodeState), 48u);
  EXPECT_LE(sizeof(brisend::websocket::Conn), 376u);
  EXPECT_LE(sizeof(brisend::websocket::Decoder), 96u);
  EXPECT_LE(sizeof(srv::NodeContext), 136u);
  EXPECT_LE(sizeof(asiox::Event), 16u);
}

// Exchanges on several loops at once (one thread each), their replies delivered from the one
// thread of the upstream link: every reply reaches its own waiter, which resumes on its own
// loop, and nothing is left in the registry.
TEST(ReplyChannel, RepliesFromTheLinkReachEachWaiterOnItsOwnLoop) {
  constexpr int kLoops = 4, kPerLoop = 500;
  constexpr std::uint16_t kReply = 21742;
  boost::asio::io_context link;
  auto linkWork = boost::asio::make_work_guard(link);
  std::thread linkThread([&] { link.run(); });
  std::atomic<int> delivered{0}, onOwnLoop{0}, right{0}, refused{0};
  std::vector<std::unique_ptr<boost::asio::io_context>> loops;
  std::vector<std::thread> threads;
  for (int l = 0; l < kLoops; ++l) {
    auto& loop = *loops.emplace_back(std::make_unique<boost::asio::io_context>());
    for (int i = 0; i < kPerLoop; ++i) {
      pactline::UUID g;
      g.bytes[0] = std::uint8_t(l);
      g.bytes[1] = std::uint8_t(i);
      g.bytes[2] = std::uint8_t(i >> 8);
      boost::asio::co_spawn(
          loop,
          [&, g]() -> boost::asio::awaitable<void> {
            auto w = srv::AddReplyWaiter(g, kReply, co_await boost::asio::this_coro::executor);
            // The link's read loop hands the reply over from its own thread.
            boost::asio::post(link, [&, g] {
              pactline::MsgBaseRoute route;
              route.GUID = g;
              pactline::Message reply(kReply);
              reply.SetRoute(route);
              auto d = srv::DeliverReplyChannel(g, kReply, reply);
              ++(d.Found && d.Delivered ? delivered : refused);
            });
            auto [ec, m] =
                co_await w->Queue->async_receive(boost::asio::as_tuple(boost::asio::use_awaitable));
            if (loop.get_executor().running_in_this_thread()) ++onOwnLoop;
            if (!ec && m.GetRoute() && m.GetRoute()->GUID == g) ++right;
            srv::RemoveReplyWaiter(g, kReply, w);
            srv::DelReplyChannel(g);
          },
          boost::asio::detached);
    }
    threads.emplace_back([&loop] { loop.run(); });
  }
  for (auto& t : threads) t.join();
  linkWork.reset();
  linkThread.join();
  EXPECT_EQ(delivered.load(), kLoops * kPerLoop);
  EXPECT_EQ(refused.load(), 0);
  EXPECT_EQ(onOwnLoop.load(), kLoops * kPerLoop);
  EXPECT_EQ(right.load(), kLoops * kPerLoop);
  pactline::UUID g;
  g.bytes[0] = 1;
  g.bytes[1] = 7;
  EXPECT_FALSE(srv::GetReplyChannel(g, kReply));
}
